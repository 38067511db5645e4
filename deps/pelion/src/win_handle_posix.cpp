/*
 * Owns a file descriptor as a handle, closing it on destruction or replacement, and turns the last
 * system error into text.
 */
#include "pelion/win_handle.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace pelion {

Win_Handle::~Win_Handle() {
  if (!is_valid()) return;
  LOGD << "Closing handle:" << h_;
  close_quietly();
}

void Win_Handle::close_quietly() noexcept {
  orvik_os::Last_Error_Guard keep;
  ::close(h_);
  h_ = INVALID_HANDLE_VALUE;
}

Win_Handle& Win_Handle::operator=(Win_Handle&& o) noexcept {
  if (this == &o) return *this;
  // With the same descriptor on both sides, closing would leave this object holding a closed one.
  if (is_valid() && h_ != o.h_) close_quietly();
  h_ = o.h_;
  o.h_ = INVALID_HANDLE_VALUE;
  return *this;
}

Win_Handle& Win_Handle::operator=(Native_Handle h) noexcept {
  if (is_valid() && h_ != h) close_quietly();
  h_ = h;
  return *this;
}

Win_Error::Win_Error() : code_(static_cast<std::uint32_t>(orvik_os::last_error())) {}

const std::u16string& Win_Error::message() {
  // The text is made on first use and kept.
  if (!formatted_) {
    char buf[256];
    // This form of strerror_r returns the text, which need not be in buf.
    const char* text = ::strerror_r(static_cast<int>(code_), buf, sizeof buf);
    message_ = text && *text ? orvik::utf8_to_utf16(text) : u"The system error message could not be formatted.";
    formatted_ = true;
  }
  return message_;
}

std::ostream& write_win_error(std::ostream& out, Win_Error& error) {
  return out << orvik::utf16_to_utf8(error.message());
}

}  // namespace pelion
