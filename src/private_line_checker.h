// The private-line checker: tells the front-end whether a private line (given as a URL) reaches
// the service. The URL's host is resolved and, in parallel, its own port and the service ports
// behind it are probed; the answer is "0000" or a worded failure. Everything runs on the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvik/notify_variable.h"
#include "orvik/thread_pool.h"

class Private_Line_Checker {
public:
  // The singleton; never destroyed.
  static Private_Line_Checker& instance();

  // The singleton is the one the program uses; tests may build their own.
  Private_Line_Checker();
  Private_Line_Checker(const Private_Line_Checker&) = delete;
  Private_Line_Checker& operator=(const Private_Line_Checker&) = delete;

  // Starts the pool; false (with the pool's record) when it is stopping or was started before.
  bool start();
  // Stops every pool thread and the maintenance thread.
  void stop();

  // Queues one check of `url` answered under `request_id` within about `timeout_s` seconds.
  // When the pool refuses the work the request is answered "0001" here and the result is false;
  // either way the request is answered exactly once, so the caller never answers it.
  bool post_work(const std::string& request_id, const std::string& url, int timeout_s);

  orvik::Thread_Pool& pool() { return pool_; }

  // The fixed service ports behind a private line.
  static constexpr std::uint16_t MANAGER_PORTS[] = {8026, 8027};
  static constexpr std::uint16_t SYNC_NODE_PORT = 16666;
  // Test hook: the service ports probed in place of the fixed ones (empty lists: the fixed ones).
  static void set_service_ports_for_test(std::vector<std::uint16_t> manager_ports,
                                         std::vector<std::uint16_t> sync_ports);

private:
  using Result = std::shared_ptr<orvik::Notify_Variable<bool>>;

  void run_check(const std::string& request_id, const std::string& url, int timeout_s);
  static void probe_ports(const std::vector<std::string>& addresses, const std::vector<std::uint16_t>& ports,
                          int timeout_s, const Result& result);

  orvik::Thread_Pool pool_;
};
