// The end of the process: the exit flag that main waits on, and the detached threads that the
// shutdown waits for before the process's static objects go.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

// false while the program runs, true once it is to end. Set only through request_exit (the
// front-end's "exit" and a stop signal); main clears it at start-up.
extern std::atomic<bool> exit_flag;

// Sets exit_flag and wakes every wait_for_exit.
void request_exit();
// Waits `d` or until exit_flag is set; true when it is set.
bool wait_for_exit(std::chrono::milliseconds d);

// Starts `body` on a detached thread (with its alternate signal stack) that the shutdown can wait
// for; whatever it throws is caught and logged. Throws when no thread can be started.
void start_detached(std::function<void()> body);
// Waits until every detached thread has ended; false when some are still running after `d`.
bool wait_detached_threads(std::chrono::milliseconds d);
