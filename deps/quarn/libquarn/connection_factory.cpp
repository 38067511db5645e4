#include "libquarn/connection_factory.h"

#include "libquarn/encryption_connection.h"
#include "libquarn/tcp_connection.h"
#include "orvik/log.h"

namespace libquarn {

Connection_Ptr Connection_Factory::make() {
  const Connection_Options& o = options_;
  // Small units gather below the relay or cipher layer (their frames stay one per unit) and leave
  // in one system call before the session waits for an answer.
  auto tcp = [&] { return std::make_shared<TCP_Connection>(o.socket_timeout, true); };
  Connection_Ptr base;
  if (o.encryption_algo != Encryption_Algorithm::none) {
    if (!o.proxy_user.empty()) {
      LOGE << "Failed to make connection," << " proxy_user and encryption_algo couldn't use simultaneously";
      return {};
    }
    if (o.encryption_algo == Encryption_Algorithm::invalid) {
      LOGE << "Invalid encryption algorithm";
      return {};
    }
    base = std::make_shared<Encryption_Connection>(tcp(), o.encryption_algo, o.encryption_key);
  } else if (!o.proxy_user.empty()) {
    base = std::make_shared<Proxy_Connection>(tcp(), o.proxy_user, o.instance_id, o.proxy_key, o.proxy_auth_key);
  } else {
    base = tcp();
  }
  if (o.rate != 0 || !o.rate_windows.empty() || o.rate_group)
    return std::make_shared<Rate_Control_Connection>(base, Rate_Limiter(o.rate, o.rate_windows), o.rate_group);
  return base;
}

}  // namespace libquarn
