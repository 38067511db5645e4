/*
 * Answers a request to check whether the host of a URL can be reached over TCP, on the URL's own
 * port and on two groups of service ports. post_work queues the check on the thread pool;
 * run_check parses the URL, resolves the host, queues one probe per port group on the same pool
 * and waits for them until a common deadline. Probes hand their outcome back through shared notify
 * variables, and the reply goes out under the request id. The pool has to be started before work
 * is posted.
 */
#include "private_line_checker.h"

#include <chrono>
#include <mutex>

// Boost.URL is used header-only; its sources are compiled into this one file.
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/src.hpp>

#include "error_manager.h"
#include "frontend_reply.h"
#include "net_probe.h"

namespace {

constexpr std::uint64_t IDLE_TIMEOUT_S = 0;  // idle threads are never reaped
constexpr std::uint64_t CHECK_INTERVAL_S = 600;

std::mutex& ports_mutex() {
  // Allocated and never destroyed, so a pool thread still running while the process exits finds a
  // valid mutex.
  static auto* m = new std::mutex();
  return *m;
}

struct Service_Ports {
  std::vector<std::uint16_t> manager;
  std::vector<std::uint16_t> sync;
};

Service_Ports& ports_override() {
  static auto* p = new Service_Ports();
  return *p;
}

// Returns a copy made under the lock, so a check keeps its ports even if they are overridden
// meanwhile. Each empty list falls back to its default on its own.
Service_Ports service_ports() {
  std::lock_guard<std::mutex> l(ports_mutex());
  Service_Ports p = ports_override();
  if (p.manager.empty())
    p.manager.assign(std::begin(Private_Line_Checker::MANAGER_PORTS), std::end(Private_Line_Checker::MANAGER_PORTS));
  if (p.sync.empty()) p.sync = {Private_Line_Checker::SYNC_NODE_PORT};
  return p;
}

void answer_error(int code, const std::string& arg, const std::string& request_id) {
  response_return(get_errmsg(code, arg.c_str()), request_id);
}

}  // namespace

Private_Line_Checker& Private_Line_Checker::instance() {
  static Private_Line_Checker* c = new Private_Line_Checker();
  return *c;
}

Private_Line_Checker::Private_Line_Checker() : pool_(IDLE_TIMEOUT_S, CHECK_INTERVAL_S) {}

bool Private_Line_Checker::start() { return pool_.start(); }

void Private_Line_Checker::stop() { pool_.stop(); }

void Private_Line_Checker::set_service_ports_for_test(std::vector<std::uint16_t> manager_ports,
                                                      std::vector<std::uint16_t> sync_ports) {
  std::lock_guard<std::mutex> l(ports_mutex());
  ports_override() = Service_Ports{std::move(manager_ports), std::move(sync_ports)};
}

bool Private_Line_Checker::post_work(const std::string& request_id, const std::string& url, int timeout_s) {
  // The strings are captured by value because the check runs after this call has returned. On
  // false the "0001" reply has already been sent.
  if (pool_.post_work([this, request_id, url, timeout_s] { run_check(request_id, url, timeout_s); })) return true;
  response_return("0001", request_id);
  return false;
}

// Each way out sends one reply. The check occupies its own pool thread while it waits for the
// probes.
void Private_Line_Checker::run_check(const std::string& request_id, const std::string& url, int timeout_s) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return answer_error(frontend_error::malformed, url, request_id);
  const auto& u = *parsed;
  const std::string host = u.host();
  // A URL without a host names nothing to probe (the local host is not meant).
  if (host.empty()) return answer_error(frontend_error::malformed, url, request_id);
  const auto addresses = get_ips(host);
  if (addresses.empty()) return answer_error(frontend_error::dns_failed, url, request_id);

  std::uint16_t port = u.port_number();
  if (port == 0) {
    if (u.has_port() && !u.port().empty()) return answer_error(frontend_error::malformed, url, request_id);
    switch (u.scheme_id()) {
      case boost::urls::scheme::http:
        port = 80;
        break;
      case boost::urls::scheme::https:
        port = 443;
        break;
      default:
        return answer_error(frontend_error::malformed, url, request_id);
    }
  }

  const auto service = service_ports();
  const std::vector<std::vector<std::uint16_t>> groups{{port}, service.manager, service.sync};
  std::vector<Result> results;
  for (const auto& ports : groups) {
    auto result = std::make_shared<orvik::Notify_Variable<bool>>();
    // Each probe holds its own share of the record, so a late one never writes into freed memory.
    if (!pool_.post_work([addresses, ports, timeout_s, result] { probe_ports(addresses, ports, timeout_s, result); })) {
      // Probes queued earlier keep running; their results are no longer read.
      response_return("0001", request_id);
      return;
    }
    results.push_back(std::move(result));
  }

  // One deadline for all groups: with a timeout of 5 seconds the three waits together take about 5
  // seconds, not 15. The steady clock is unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::string failures;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    bool ok = false;
    // A probe that has not reported in time counts like one that failed, and all ports of its
    // group are listed, as in "h:80 ".
    if (results[g]->wait_until(ok, deadline) == std::cv_status::timeout || !ok) {
      for (auto p : groups[g]) failures += host + ":" + std::to_string(p) + " ";
    }
  }
  if (!failures.empty()) return answer_error(frontend_error::unreachable, failures, request_id);
  response_return("0000", request_id);
}

void Private_Line_Checker::probe_ports(const std::vector<std::string>& addresses,
                                       const std::vector<std::uint16_t>& ports, int timeout_s, const Result& result) {
  std::vector<Probe_Address> list;
  // Pairs each address with each port: two addresses and three ports give six targets, tested in
  // one call with one common verdict.
  for (const auto& a : addresses)
    for (auto p : ports) list.push_back({a, p});
  result->notify(test_tcp_connections(list, timeout_s) >= 0);
}
