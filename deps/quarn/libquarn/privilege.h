// Owners of a native handle and of a socket, and the start-up call that enables the process
// privileges backup-semantics access relies on.
#pragma once

#include <string>

namespace libquarn {

// One owned native handle (a file descriptor here); -1 means none. Not copyable.
class Unique_Handle {
public:
  static constexpr int INVALID = -1;
  Unique_Handle() noexcept = default;
  explicit Unique_Handle(int h) noexcept : h_(h) {}
  ~Unique_Handle() { reset(); }
  Unique_Handle(const Unique_Handle&) = delete;
  Unique_Handle& operator=(const Unique_Handle&) = delete;

  bool valid() const noexcept { return h_ != INVALID; }
  int get() const noexcept { return h_; }
  // Closes a held handle (a failed close is not reported) and holds `h`; holding the same value
  // again closes nothing.
  void reset(int h = INVALID) noexcept;

private:
  int h_ = INVALID;
};

// One owned socket; -1 means none. Not copyable.
class Unique_Socket {
public:
  static constexpr int INVALID = -1;
  Unique_Socket() noexcept = default;
  explicit Unique_Socket(int s) noexcept : s_(s) {}
  ~Unique_Socket() { reset(); }
  Unique_Socket(const Unique_Socket&) = delete;
  Unique_Socket& operator=(const Unique_Socket&) = delete;

  bool valid() const noexcept { return s_ != INVALID; }
  int get() const noexcept { return s_; }
  void reset(int s = INVALID) noexcept;

private:
  int s_ = INVALID;
};

// The process's privileges. Linux has no per-process privilege list to switch on: opening the
// "token" and enabling a privilege succeed without doing anything, and access checks happen when a
// file is opened.
class Privilege {
public:
  static bool open(Unique_Handle& token);
  static bool set(Unique_Handle& token, const std::string& name, bool enable);
};

// Enables the backup, restore, security, shutdown and take-ownership privileges; true on success.
// The token owner holds none afterwards.
bool enable_backup_privileges(Unique_Handle& token);

}  // namespace libquarn
