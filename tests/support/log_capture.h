// Captures what the process logger writes, for tests that assert on log records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "orvik/log.h"

namespace test_support {

// Keeps log records in memory so that a test can look at them afterwards. Log_Capture builds the
// sink, wraps it in an spdlog logger and installs that as the process logger; from then on a
// logged message goes through spdlog to sink_it_, which appends a copy. The queries on Log_Capture
// pass to the same sink, which searches a snapshot of what has arrived so far.
struct Captured_Record {
  orvik::log::Severity severity;
  std::string function;
  int line;
  std::string message;
};

class Capture_Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<Captured_Record> records() {
    // base_sink holds this same mutex while it calls sink_it_, so the copy never sees a half-added
    // record. The mutex is not recursive: calling this from sink_it_ would deadlock.
    std::lock_guard<std::mutex> l(this->mutex_);
    return records_;
  }
  bool contains(const std::string& needle) {
    for (auto& r : records())
      if (r.message.find(needle) != std::string::npos) return true;
    return false;
  }
  // Whether a record of exactly `severity` holds `needle`.
  bool contains_at(orvik::log::Severity severity, const std::string& needle) {
    for (auto& r : records())
      if (r.severity == severity && r.message.find(needle) != std::string::npos) return true;
    return false;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    // The payload is a view valid only during this call, hence the copy; a null funcname becomes
    // "", as std::string cannot be built from null.
    records_.push_back({orvik::log::from_spdlog_level(m.level), m.source.funcname ? m.source.funcname : "",
                        m.source.line, std::string(m.payload.data(), m.payload.size())});
  }
  void flush_() override {}

private:
  std::vector<Captured_Record> records_;
};

// Installs a capturing logger for the scope of a test and removes it afterwards.
class Log_Capture {
public:
  explicit Log_Capture(orvik::log::Severity max = orvik::log::Severity::verbose)
      : sink_(std::make_shared<Capture_Sink>()) {
    orvik::log::install(std::make_shared<spdlog::logger>("test", sink_), max);
  }
  ~Log_Capture() { orvik::log::shutdown(); }
  Capture_Sink& sink() { return *sink_; }
  std::vector<Captured_Record> records() { return sink_->records(); }
  bool contains(const std::string& needle) { return sink_->contains(needle); }
  bool contains_at(orvik::log::Severity severity, const std::string& needle) {
    return sink_->contains_at(severity, needle);
  }

private:
  std::shared_ptr<Capture_Sink> sink_;
};

}  // namespace test_support
