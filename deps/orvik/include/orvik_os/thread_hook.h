// A process-wide hook that every thread of the program runs first, before its own work.
// The application installs it once (its crash handler gives each thread an alternate signal
// stack there); the libraries call on_thread_start() at the top of every thread they start.
#pragma once

namespace orvik_os {

using Thread_Start_Hook = void (*)();

void set_thread_start_hook(Thread_Start_Hook hook) noexcept;
// Runs the installed hook, if any.
void on_thread_start() noexcept;

}  // namespace orvik_os
