#include "private_line_checker.h"

namespace {
constexpr std::uint64_t IDLE_TIMEOUT_S = 0;   // idle threads are never reaped
constexpr std::uint64_t CHECK_INTERVAL_S = 600;
}  // namespace

Private_Line_Checker& Private_Line_Checker::instance() {
  static Private_Line_Checker* c = new Private_Line_Checker();
  return *c;
}

Private_Line_Checker::Private_Line_Checker() : pool_(IDLE_TIMEOUT_S, CHECK_INTERVAL_S) {}

bool Private_Line_Checker::start() { return pool_.start(); }

void Private_Line_Checker::stop() { pool_.stop(); }
