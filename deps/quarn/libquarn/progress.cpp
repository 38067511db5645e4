/*
 * Logs transfer progress with a rate and the remaining or total time. print_progress_throttled
 * records samples and prints about once a second, finish_progress prints the average since the
 * start and ends the transfer, and print_progress prints without recording. Each copies the shared
 * samples under g_mutex and formats the copy after releasing it. Times are in units of 100 ns.
 */
#include "libquarn/progress.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "libquarn/system.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {
namespace {

struct Sample {
  std::uint64_t bytes = 0;
  std::int64_t time = 0;
};

// One process-wide sample set: it serves one transfer at a time. A sender and a receiver in one
// process may report at once, so it is read and written under g_mutex only.
struct Samples {
  // A ring in which next is the slot to overwrite, and therefore the oldest sample. A start.time
  // of 0 means that no transfer is running.
  Sample ring[5];
  int newest = 0;
  int next = 0;
  Sample start;
};

std::mutex g_mutex;
Samples g_samples;
std::int64_t (*g_clock)() = nullptr;

std::int64_t now() { return g_clock ? g_clock() : sys::now_100ns(); }

}  // namespace

// Writes the line from a copy of the samples, so that no lock is held while logging.
static void print_progress(const Samples& s, const std::u16string& name, std::uint64_t done, std::uint64_t total,
                           bool finished, std::int64_t t);

void set_progress_clock_for_testing(std::int64_t (*clock)()) { g_clock = clock; }
void reset_progress_for_testing() {
  std::lock_guard lock(g_mutex);
  g_samples = Samples{};
}

void print_progress_throttled(const std::u16string& name, std::uint64_t done, std::uint64_t total) {
  const std::int64_t t = now();
  Samples copy;
  {
    std::lock_guard lock(g_mutex);
    auto& s = g_samples;
    if (s.start.time == 0) {
      const Sample& newest = s.ring[s.newest];
      // A sample less than 1.5 s old belongs to a transfer that has just ended, so the new one is
      // timed from there and from 0 bytes. Otherwise timing starts now, at the bytes already done.
      if (t - newest.time < 15000000) {
        s.start = Sample{0, newest.time};
      } else {
        s.start = Sample{done, t};
      }
      // Filling every slot gives the first reports a valid reference sample.
      for (auto& r : s.ring) r = s.start;
    } else {
      // Less than 1 s since the newest sample: nothing is recorded or printed.
      if (t - s.ring[s.newest].time < 10000000) return;
      s.ring[s.next] = Sample{done, t};
      s.newest = s.next;
      s.next = (s.next + 1) % 5;
    }
    copy = s;
  }
  print_progress(copy, name, done, total, false, t);
}

void finish_progress(const std::u16string& name, std::uint64_t done) {
  const std::int64_t t = now();
  Samples copy;
  {
    std::lock_guard lock(g_mutex);
    copy = g_samples;
    // Only the start is cleared; the ring stays, so that the next transfer can see how recent the
    // last sample is.
    g_samples.start = Sample{};
  }
  print_progress(copy, name, done, done, true, t);
}

void print_progress(const std::u16string& name, std::uint64_t done, std::uint64_t total, bool finished,
                    std::int64_t t) {
  Samples copy;
  {
    std::lock_guard lock(g_mutex);
    copy = g_samples;
  }
  print_progress(copy, name, done, total, finished, t);
}

static void print_progress(const Samples& s, const std::u16string& name, std::uint64_t done, std::uint64_t total,
                           bool finished, std::int64_t t) {
  // Keeps max - done from wrapping below zero when done exceeds total.
  const std::uint64_t max = std::max(total, done);
  double rate = 0;
  double time = 0;
  if (finished) {
    std::int64_t elapsed = s.start.time == 0 ? 1 : (t - s.start.time) / 10000;
    if (elapsed < 1) elapsed = 1;
    rate = (double(done) - double(s.start.bytes)) * 1000.0 / double(elapsed) / 1024.0;
    time = double(elapsed) / 1000.0;
  } else {
    // The oldest sample, four steps back once the ring has turned, smooths the rate: 8388608 bytes
    // in 4 s give 2048, printed as 2.00MB/s.
    const Sample& ref = s.ring[s.next];
    std::int64_t elapsed = (t - ref.time) / 10000;
    if (elapsed < 1) elapsed = 1;
    rate = (double(done) - double(ref.bytes)) * 1000.0 / double(elapsed) / 1024.0;
    time = rate == 0 ? 0.0 : double(max - done) / rate / 1000.0;
  }
  const char* unit = "kB/s";
  if (rate > 1048576.0) {
    rate /= 1048576.0;
    unit = "GB/s";
  } else if (rate > 1024.0) {
    rate /= 1024.0;
    unit = "MB/s";
  }
  char time_text[64];
  // 36000000 s is 10000 hours, too wide for the four-digit field; a negative time arises when done
  // fell below the reference sample. 3725 s prints as 1:02:05.
  if (time < 0 || time >= 36000000.0) {
    std::snprintf(time_text, sizeof time_text, "??:??:??");
  } else {
    const auto secs = static_cast<std::int64_t>(time);
    std::snprintf(time_text, sizeof time_text, "%4d:%02d:%02d", int(secs / 3600), int((secs / 60) % 60),
                  int(secs % 60));
  }
  // Rounds down, so 999 of 1000 shows 99; an empty transfer shows 100.
  const std::uint64_t percent = (done < max && max != 0) ? done * 100 / max : 100;
  char rate_text[64];
  std::snprintf(rate_text, sizeof rate_text, "%.2f", rate);
  LOGD << orvik::quoted(orvik::utf16_to_utf8(name)) << " " << done << " " << percent << "% " << rate_text << unit
       << (finished ? " cost:" : " remain:") << time_text;
}

}  // namespace libquarn
