// The crash handler: a fault (segmentation fault, bus error, illegal instruction, arithmetic fault,
// abort) writes the faulting thread's call stack into the log, shows the fixed message on standard
// error and ends the process abnormally.
#pragma once

#include <string>

// The fixed text shown on standard error (UTF-8).
extern const char* const CRASH_MESSAGE;

// Installs the handler for the whole process and prepares the calling thread (and loads the stack
// unwinder, so a fault never has to). Call once, after the log is set up.
void install_crash_handler();

// Gives the calling thread its own alternate signal stack, so that a stack overflow on it can still
// be reported. Every thread the program starts calls this first (the libraries' threads through
// the thread-start hook); the stack is freed when the thread ends. A fault on a thread that did
// not is still reported, as a fault.
void prepare_thread_for_crash_handler();

// The stack walk of the crash handler.
class StackWalkerToFile {
public:
  // Walks the calling thread's stack and writes one error record per frame (its number, address,
  // function and source line where known) to the log file `fd`. Async-signal-safe: nothing is
  // allocated and no lock is taken.
  static void ShowCallstack(int fd) noexcept;
};
