/*
 * Holds one process-wide callback; on_thread_start loads it once, so a concurrent reset cannot
 * null it before the call.
 */
#include "orvik_os/thread_hook.h"

#include <atomic>

namespace orvik_os {
namespace {
std::atomic<Thread_Start_Hook> g_hook{nullptr};
}  // namespace

void set_thread_start_hook(Thread_Start_Hook hook) noexcept { g_hook.store(hook); }

void on_thread_start() noexcept {
  if (Thread_Start_Hook hook = g_hook.load()) hook();
}

}  // namespace orvik_os
