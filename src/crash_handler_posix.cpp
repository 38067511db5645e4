#include "crash_handler.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <spdlog/logger.h>

#include "orvik/log.h"
#include "orvik_os/thread_hook.h"
#include "platform.h"

const char* const CRASH_MESSAGE = "程序意外终止，请重试！\n 如果故障依然存在，请保留日志并联系运维人员。";

namespace {

constexpr size_t ALT_STACK_SIZE = 256 * 1024;
constexpr uintptr_t GUARD_SLACK = 1024 * 1024;  // the kernel's stack guard gap below a growing stack

const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The calling thread's stack range and its alternate stack.
struct Thread_Stack {
  uintptr_t low = 0;    // lowest usable address of the stack
  uintptr_t guard = 0;  // size of the guard area below it
  void* alt = nullptr;

  ~Thread_Stack() {
    if (!alt) return;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(alt, ALT_STACK_SIZE);
  }
};
thread_local Thread_Stack t_stack;

std::atomic<bool> g_in_handler{false};

bool is_stack_overflow(int sig, const siginfo_t* info) {
  if (sig != SIGSEGV || !info || t_stack.low == 0) return false;
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t below = t_stack.guard + GUARD_SLACK;
  uintptr_t from = t_stack.low > below ? t_stack.low - below : 0;
  return addr >= from && addr < t_stack.low + 4096;
}

[[noreturn]] void end_process(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void CrashHandlerExceptionFilter(int sig, siginfo_t* info, void*) {
  if (g_in_handler.exchange(true)) {
    // A fault inside the handler, or a second thread faulting: end at once.
    end_process(sig);
  }
  if (is_stack_overflow(sig, info)) {
    LOGE << "EXCEPTION_STACK_OVERFLOW";
  } else {
    StackWalkerToFile walker;
    char head[128];
    std::snprintf(head, sizeof head, "Signal %d (%s), fault address %p", sig, strsignal(sig),
                  info ? info->si_addr : nullptr);
    walker.OnOutput(head);
    walker.ShowCallstack();
  }
  if (auto l = orvik::log::logger()) l->flush();
  app_os::write_stderr(std::string(CRASH_MESSAGE) + "\n");
  end_process(sig);
}

}  // namespace

void StackWalkerToFile::ShowCallstack() {
  boost::stacktrace::stacktrace st;
  size_t n = 0;
  for (const auto& frame : st) {
    std::string text = "#" + std::to_string(n++) + " ";
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frame.address());
    text += addr;
    std::string name = frame.name();
    if (!name.empty()) text += " " + name;
    std::string file = frame.source_file();
    if (!file.empty()) text += " at " + file + ":" + std::to_string(frame.source_line());
    OnOutput(text);
  }
}

void StackWalkerToFile::OnOutput(const std::string& text) {
  LOGE << text;
}

void prepare_thread_for_crash_handler() {
  if (t_stack.alt) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) t_stack.low = reinterpret_cast<uintptr_t>(addr);
    if (pthread_attr_getguardsize(&attr, &guard) == 0) t_stack.guard = guard;
    pthread_attr_destroy(&attr);
  }
  void* alt = mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (alt == MAP_FAILED) return;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = alt;
  ss.ss_size = ALT_STACK_SIZE;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(alt, ALT_STACK_SIZE);
    return;
  }
  t_stack.alt = alt;
}

void install_crash_handler() {
  prepare_thread_for_crash_handler();
  // Threads that the libraries start get their alternate stack through the common hook.
  orvik_os::set_thread_start_hook(&prepare_thread_for_crash_handler);
  // Load the unwinder before any fault, so the handler does not load libraries first.
  { boost::stacktrace::stacktrace warm_up; (void)warm_up; }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = CrashHandlerExceptionFilter;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : CRASH_SIGNALS) sigaction(sig, &sa, nullptr);
}
