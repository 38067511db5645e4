// The crash handler: a fault (segmentation fault, bus error, illegal instruction, arithmetic fault,
// abort) writes the faulting thread's call stack into the log, shows the fixed message on standard
// error and ends the process abnormally.
#pragma once

#include <string>

// The fixed text shown on standard error (UTF-8).
extern const char* const CRASH_MESSAGE;

// Installs the handler for the whole process and prepares the calling thread. Call once.
void install_crash_handler();

// Gives the calling thread its own alternate signal stack, so that a stack overflow on it can still
// be reported. Every long-lived thread calls this first; the stack is freed when the thread ends.
void prepare_thread_for_crash_handler();

// Writes stack-walk texts as error records.
class StackWalkerToFile {
public:
  // Walks the calling thread's stack, one text per frame.
  void ShowCallstack();
  // One text of the walk: one error record, unchanged.
  void OnOutput(const std::string& text);
};
