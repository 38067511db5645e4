#include "crash_handler.h"

// The handler runs with the process in any state: another thread, or the faulting thread itself,
// may hold the allocator's lock or the logger's. So from the signal on it allocates nothing and
// takes no lock: records are formatted into fixed buffers on the alternate stack and written with
// write(2) straight to the log file's descriptor, the frames are collected by Boost.Stacktrace's
// async-signal-safe dump into a fixed array, and names come from the libbacktrace state that
// Boost.Stacktrace's backend is built on. libbacktrace allocates with mmap, never malloc, and is
// safe in a signal handler; its state is made at installation and reads the debug information
// only when a fault needs it, so the running program does not keep those tables in memory.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <backtrace.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/stacktrace/safe_dump_to.hpp>

#include "log_setup.h"
#include "orvik/log.h"
#include "orvik_os/thread_hook.h"

const char* const CRASH_MESSAGE = "程序意外终止，请重试！\n 如果故障依然存在，请保留日志并联系运维人员。";

namespace {

constexpr size_t ALT_STACK_SIZE = 512 * 1024;  // room for reading the debug information
constexpr uintptr_t GUARD_SLACK = 1024 * 1024;  // the kernel's stack guard gap below a growing stack
constexpr size_t MAX_FRAMES = 64;
constexpr size_t RECORD_SIZE = 2048;
// A second thread that faults while the first writes waits this long for it, then ends the process.
constexpr int OTHER_THREAD_WAIT_MS = 10'000;

const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The calling thread's stack range and its alternate stack. Plain data, zero until the thread is
// prepared: the handler reads it on any thread, and reading it must not set anything up (that
// would allocate, and the allocator's lock may be the one held).
struct Thread_Stack {
  uintptr_t low;    // lowest usable address of the stack
  uintptr_t guard;  // size of the guard area below it
  void* alt;
};
static_assert(std::is_trivially_destructible_v<Thread_Stack>);
constinit thread_local Thread_Stack t_stack{};

// Frees a prepared thread's alternate stack when the thread ends.
pthread_key_t g_alt_stack_key;
bool g_alt_stack_key_made = false;
pthread_once_t g_alt_stack_key_once = PTHREAD_ONCE_INIT;

void free_alt_stack(void* alt) {
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(alt, ALT_STACK_SIZE);
  t_stack.alt = nullptr;
}

void make_alt_stack_key() { g_alt_stack_key_made = pthread_key_create(&g_alt_stack_key, free_alt_stack) == 0; }

// The thread id of the thread inside the handler, 0 while none is.
std::atomic<long> g_handler_thread{0};
// Prepared at installation, only read by the handler.
backtrace_state* g_symbols = nullptr;

long thread_id() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

bool is_stack_overflow(int sig, const siginfo_t* info) {
  if (sig != SIGSEGV || !info || t_stack.low == 0) return false;
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t below = t_stack.guard + GUARD_SLACK;
  uintptr_t from = t_stack.low > below ? t_stack.low - below : 0;
  return addr >= from && addr < t_stack.low + 4096;
}

// ---- text into a fixed buffer, nothing else ----

class Line {
public:
  void text(const char* s) {
    while (s && *s && n_ < RECORD_SIZE - 3) buf_[n_++] = *s++;
  }
  void number(unsigned long long v, int width = 0, char fill = '0') {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && k < 24);
    for (int i = k; i < width; ++i) put(fill);
    while (k > 0) put(digits[--k]);
  }
  void hex(uintptr_t v) {
    text("0x");
    char digits[2 * sizeof v];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (k > 0) put(digits[--k]);
  }
  void put(char c) {
    if (n_ < RECORD_SIZE - 3) buf_[n_++] = c;
  }
  // Ends the line as the log does (CR LF) and writes it whole.
  void write_to(int fd) {
    buf_[n_++] = '\r';
    buf_[n_++] = '\n';
    size_t done = 0;
    while (done < n_) {
      const ssize_t w = ::write(fd, buf_ + done, n_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }

private:
  char buf_[RECORD_SIZE];
  size_t n_ = 0;
};

// Civil date of a day count since 1970 (proleptic Gregorian calendar).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The head of an error record, as the log's line format has it.
void record_head(Line& line, const char* function, int source_line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + crash_log::utc_offset();
  long long days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  long long year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  line.number(static_cast<unsigned long long>(year));
  line.put('-');
  line.number(month, 2);
  line.put('-');
  line.number(day, 2);
  line.put(' ');
  line.number(static_cast<unsigned long long>(secs / 3600), 2);
  line.put(':');
  line.number(static_cast<unsigned long long>(secs / 60 % 60), 2);
  line.put(':');
  line.number(static_cast<unsigned long long>(secs % 60), 2);
  line.put('.');
  line.number(static_cast<unsigned long long>(now.tv_nsec / 1'000'000), 3);
  line.text(" ERROR [");
  line.number(static_cast<unsigned long long>(thread_id()));
  line.text("] [");
  line.text(function);
  line.put('@');
  line.number(static_cast<unsigned long long>(source_line));
  line.text("] ");
}

// The log file's descriptor: the sink's, or the file opened here when the sink has none open.
int log_descriptor(bool& opened_here) {
  opened_here = false;
  if (!orvik::log::enabled(orvik::log::Severity::error)) return -1;
  int fd = crash_log::descriptor();
  if (fd >= 0) return fd;
  const char* path = crash_log::path();
  if (!path) return -1;
  fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  opened_here = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) (void)!::write(fd, "\xEF\xBB\xBF", 3);
  return fd;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// ---- the stack walk ----

struct Frame_Text {
  Line* line;
  bool named = false;
};

int on_pcinfo(void* data, uintptr_t, const char* file, int lineno, const char* function) {
  auto* f = static_cast<Frame_Text*>(data);
  if (!function) return 0;
  f->line->put(' ');
  f->line->text(function);
  if (file) {
    f->line->text(" at ");
    f->line->text(file);
    f->line->put(':');
    f->line->number(static_cast<unsigned long long>(lineno > 0 ? lineno : 0));
  }
  f->named = true;
  return 1;  // the outermost name of an inlined chain is enough
}

void on_syminfo(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  auto* f = static_cast<Frame_Text*>(data);
  if (!symbol) return;
  f->line->put(' ');
  f->line->text(symbol);
  f->named = true;
}

void on_symbol_error(void*, const char*, int) {}

}  // namespace

// One error record per frame: its number, address and, where the debug information or the symbol
// table has it, the function (as the object file names it) and the source line.
__attribute__((noinline)) void StackWalkerToFile::ShowCallstack(int fd) noexcept {
  const void* frames[MAX_FRAMES + 1] = {};
  // The walk itself and the handler are left out: the first frame is the signal's.
  const std::size_t n = boost::stacktrace::safe_dump_to(2, frames, sizeof frames);
  for (std::size_t i = 0; i < n && frames[i]; ++i) {
    Line line;
    record_head(line, "StackWalkerToFile::OnOutput", __LINE__);
    line.put('#');
    line.number(i);
    line.put(' ');
    const auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    line.hex(pc);
    if (g_symbols) {
      Frame_Text f{&line};
      // A return address points past its call; look up the call itself.
      backtrace_pcinfo(g_symbols, pc - 1, on_pcinfo, on_symbol_error, &f);
      if (!f.named) backtrace_syminfo(g_symbols, pc - 1, on_syminfo, on_symbol_error, &f);
    }
    line.write_to(fd);
  }
}

namespace {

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
  const long self = thread_id();
  long none = 0;
  if (!g_handler_thread.compare_exchange_strong(none, self)) {
    // A fault inside the handler ends the process at once; another thread's fault waits for the
    // first report to be written.
    if (none != self) {
      const timespec step{0, 10'000'000};
      for (int waited = 0; waited < OTHER_THREAD_WAIT_MS; waited += 10) ::nanosleep(&step, nullptr);
    }
    end_process(sig);
  }
  bool opened_here = false;
  const int fd = log_descriptor(opened_here);
  if (fd >= 0) {
    if (is_stack_overflow(sig, info)) {
      Line line;
      record_head(line, "CrashHandlerExceptionFilter", __LINE__);
      line.text("EXCEPTION_STACK_OVERFLOW");
      line.write_to(fd);
    } else {
      Line line;
      record_head(line, "StackWalkerToFile::OnOutput", __LINE__);
      line.text("Signal ");
      line.number(static_cast<unsigned long long>(sig));
      line.text(" (");
      line.text(signal_name(sig));
      line.text("), fault address ");
      line.hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
      line.write_to(fd);
      StackWalkerToFile::ShowCallstack(fd);
    }
    if (opened_here) ::close(fd);
  }
  const size_t len = std::strlen(CRASH_MESSAGE);
  (void)!::write(2, CRASH_MESSAGE, len);
  (void)!::write(2, "\n", 1);
  end_process(sig);
}

}  // namespace

void prepare_thread_for_crash_handler() {
  if (t_stack.alt) return;
  pthread_once(&g_alt_stack_key_once, make_alt_stack_key);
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
  if (g_alt_stack_key_made) (void)pthread_setspecific(g_alt_stack_key, alt);
}

void install_crash_handler() {
  prepare_thread_for_crash_handler();
  // Threads that the libraries start get their alternate stack through the common hook.
  orvik_os::set_thread_start_hook(&prepare_thread_for_crash_handler);
  // The unwinder is loaded and used once now, so a fault never loads it; the symbol state is made
  // now and reads the debug information at the first fault.
  const void* frames[4] = {};
  boost::stacktrace::safe_dump_to(frames, sizeof frames);
  if (!g_symbols) g_symbols = backtrace_create_state(nullptr, 1, on_symbol_error, nullptr);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = CrashHandlerExceptionFilter;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : CRASH_SIGNALS) sigaction(sig, &sa, nullptr);
}
