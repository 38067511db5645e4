/*
 * Joins two in-memory endpoints into one connection: sent bytes go into one, received bytes come
 * out of the other, and blocking and closing behave as the endpoints do. Connecting, sending,
 * receiving and disconnecting all fail when either endpoint is missing, even where only one of
 * them is used.
 */
#include "libquarn/buffer_connection.h"

#include "orvik/log.h"

namespace libquarn {
namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/buffer_connection";
}

#define ENDPOINTS_OR(fail)                                   \
  do {                                                       \
    if (!src_) {                                             \
      ORVIK_CHECK_FAILED(COMPONENT, " src_.get() is NULL!"); \
      return fail;                                           \
    }                                                        \
    if (!dst_) {                                             \
      ORVIK_CHECK_FAILED(COMPONENT, " dst_.get() is NULL!"); \
      return fail;                                           \
    }                                                        \
  } while (0)

bool Buffer_Connection::connect(const std::string&, std::uint16_t, int) {
  ENDPOINTS_OR(false);
  // Both results are taken before they are combined: writing the calls directly into the && would
  // skip the second endpoint when the first fails.
  const bool a = src_->open();
  const bool b = dst_->open();
  return a && b;
}

bool Buffer_Connection::disconnect() {
  ENDPOINTS_OR(false);
  const bool a = src_->close();
  const bool b = dst_->close();
  return a && b;
}

int Buffer_Connection::send_n(const void* data, int len) {
  ENDPOINTS_OR(-1);
  return src_->send_n(data, len);
}

int Buffer_Connection::recv_n(void* data, int len) {
  ENDPOINTS_OR(-1);
  return dst_->recv_n(data, len);
}

}  // namespace libquarn
