/*
 * Plays the server side of a WebSocket link on a loopback port, and launches the client program
 * that is to connect to it. One background thread runs all socket work and serves one connection
 * at a time, going back to accepting when that connection ends. Test threads post outgoing frames
 * to it, and it sorts incoming messages into replies, notices and the rest under a mutex, waking
 * waiters through a condition variable. The process half prepares a private work directory, spawns
 * the client there, and later reaps it or reads its log.
 */
#include "frontend_double.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

extern char** environ;

namespace test_doubles {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// After the constructor starts the thread, ws, buffer, out and writing are used only on that
// thread and need no lock. The fields from open to all are shared with test threads and guarded by
// m.
struct Frontend_Double::Impl {
  struct Out {
    std::string data;
    bool fin = true;
  };

  net::io_context ioc;
  // Keeps ioc.run() from returning when no operation is pending; the destructor releases it.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;
  std::deque<Out> out;
  bool writing = false;
  std::thread thread;

  mutable std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int accepted = 0;
  std::chrono::steady_clock::time_point connected_at{}, dropped_at{};
  std::map<std::string, nlohmann::json> replies;
  std::vector<nlohmann::json> other;
  std::vector<Notice> notices;
  std::vector<std::string> all;
  std::atomic<std::uint64_t> counter{0};

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Closing the acceptor in the destructor ends up here. Not accepting again is what lets
      // run() finish.
      if (ec) return;
      ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
      // Keeps each queued item as a single frame, so that the fragment boundaries chosen by
      // send_fragments reach the client unchanged.
      ws->auto_fragment(false);
      ws->read_message_max(64 * 1024 * 1024);
      ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(beast::http::field::sec_websocket_protocol, "example-protocol");
      }));
      ws->async_accept([this](beast::error_code ec2) {
        if (ec2) {
          // A failed handshake never set open, so closed() would return early; accepting has to be
          // restarted here.
          ws.reset();
          accept();
          return;
        }
        {
          std::lock_guard<std::mutex> l(m);
          open = true;
          ++accepted;
          connected_at = std::chrono::steady_clock::now();
        }
        cv.notify_all();
        read();
      });
    });
  }

  void read() {
    ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed();
        return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      store(text);
      read();
    });
  }

  void closed() {
    {
      std::lock_guard<std::mutex> l(m);
      // A broken connection can fail both the pending read and the pending write. The second call
      // stops here, otherwise two accepts would be outstanding.
      if (!open) return;
      open = false;
      dropped_at = std::chrono::steady_clock::now();
    }
    cv.notify_all();
    out.clear();
    writing = false;
    beast::error_code ignored;
    if (ws) ws->next_layer().close(ignored);
    buffer.consume(buffer.size());
    accept();
  }

  void store(const std::string& text) {
    std::lock_guard<std::mutex> l(m);
    all.push_back(text);
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends up
    // in other as a plain string.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.value("funcname", "") == "networkCheck") {
      notices.push_back({std::chrono::steady_clock::now(), j});
    } else if (j.is_object() && j.contains("id") && j["id"].is_string() && !j["id"].get<std::string>().empty()) {
      // A second reply with the same id replaces one that hasn't been collected yet.
      replies[j["id"].get<std::string>()] = j;
    } else {
      other.push_back(j.is_discarded() ? nlohmann::json(text) : j);
    }
    cv.notify_all();
  }

  void write_next() {
    // Only one write may be in progress on a stream. The completion handler calls back here, which
    // drains the queue in order.
    if (writing || out.empty() || !ws) return;
    writing = true;
    ws->text(true);
    // The frame data is not copied, so the front item must stay in the queue until the write
    // completes. Adding to the back of a deque leaves it in place.
    ws->async_write_some(out.front().fin, net::buffer(out.front().data), [this](beast::error_code ec, std::size_t) {
      writing = false;
      if (ec) {
        closed();
        return;
      }
      if (!out.empty()) out.pop_front();
      write_next();
    });
  }

  void enqueue(std::vector<Out> items) {
    // All items go in within one handler, so fragments of one message can't be mixed with another
    // sender's frames. Without a stream they are dropped silently, and a later wait_reply runs
    // into its limit.
    net::post(ioc, [this, items = std::move(items)]() mutable {
      if (!ws) return;
      for (auto& i : items) out.push_back(std::move(i));
      write_next();
    });
  }
};

Frontend_Double::Frontend_Double() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back once bind has run.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

Frontend_Double::~Frontend_Double() {
  // The sockets are closed on the io thread, which owns them. The join then waits for the
  // cancelled handlers, since they still use impl_.
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    if (impl_->ws) impl_->ws->next_layer().close(ignored);
    impl_->work.reset();
  });
  impl_->thread.join();
}

bool Frontend_Double::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(impl_->m);
  return impl_->cv.wait_for(l, limit, [this] { return impl_->open; });
}

bool Frontend_Double::connected() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->open;
}

int Frontend_Double::connections() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->accepted;
}

std::chrono::steady_clock::time_point Frontend_Double::last_connect() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->connected_at;
}

std::chrono::steady_clock::time_point Frontend_Double::last_drop() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->dropped_at;
}

std::string Frontend_Double::next_id() { return "req-" + std::to_string(++impl_->counter); }

std::optional<nlohmann::json> Frontend_Double::request(const std::string& func, const nlohmann::json& params,
                                                       std::chrono::milliseconds limit) {
  return wait_reply(send_request(func, params), limit);
}

std::string Frontend_Double::send_request(const std::string& func, const nlohmann::json& params) {
  std::string id = next_id();
  // The first id is req-1. A null params leaves the key out of the request altogether.
  nlohmann::json req = {{"funcName", func}, {"id", id}};
  if (!params.is_null()) req["params"] = params;
  send_text(req.dump());
  return id;
}

std::optional<nlohmann::json> Frontend_Double::wait_reply(const std::string& id, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(impl_->m);
  // A reply that came in before this call is already stored, so it is found without waiting.
  if (!impl_->cv.wait_for(l, limit, [&] { return impl_->replies.count(id) > 0; })) return std::nullopt;
  // Extracting removes the reply, so a second wait for the same id won't find it again.
  auto node = impl_->replies.extract(id);
  return std::move(node.mapped());
}

void Frontend_Double::send_text(const std::string& text) { impl_->enqueue({{text, true}}); }

void Frontend_Double::send_fragments(const std::vector<std::string>& pieces) {
  std::vector<Impl::Out> items;
  // Only the last piece carries the fin flag: three pieces get false, false, true. An empty list
  // sends nothing.
  for (std::size_t i = 0; i < pieces.size(); ++i) items.push_back({pieces[i], i + 1 == pieces.size()});
  impl_->enqueue(std::move(items));
}

void Frontend_Double::drop() {
  std::promise<void> done;
  auto f = done.get_future();
  // Cuts the TCP connection without a WebSocket close handshake. The wait covers the socket
  // closing only; open turns false later, when the failed read or write reaches closed().
  net::post(impl_->ioc, [this, &done] {
    if (impl_->ws) {
      beast::error_code ignored;
      impl_->ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      impl_->ws->next_layer().close(ignored);
    }
    done.set_value();
  });
  f.wait();
}

std::vector<nlohmann::json> Frontend_Double::take_other() {
  std::lock_guard<std::mutex> l(impl_->m);
  // Hands over the messages and leaves the list empty, whereas notices() and received() return
  // copies and keep theirs.
  return std::exchange(impl_->other, {});
}

std::vector<Frontend_Double::Notice> Frontend_Double::notices() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->notices;
}

void Frontend_Double::clear_notices() {
  std::lock_guard<std::mutex> l(impl_->m);
  impl_->notices.clear();
}

std::vector<std::string> Frontend_Double::received() const {
  std::lock_guard<std::mutex> l(impl_->m);
  return impl_->all;
}

// ---- the client process ----

Vantorel_Process::~Vantorel_Process() { kill_now(); }

bool Vantorel_Process::start(const std::string& bin_dir, const std::string& work_dir, std::uint16_t port,
                             const std::string& config_ini) {
  namespace fs = std::filesystem;
  work_dir_ = work_dir;
  std::error_code ec;
  fs::create_directories(fs::path(work_dir) / "bin", ec);
  fs::copy_file(fs::path(bin_dir) / "vantorel", fs::path(work_dir) / "bin/vantorel",
                fs::copy_options::overwrite_existing, ec);
  // Also catches a directory that couldn't be created, because the copy into it then fails. Errors
  // from copying locales and icons below are ignored.
  if (ec) return false;
  for (const char* sub : {"locales", "icons"}) {
    if (fs::exists(fs::path(bin_dir) / sub))
      fs::copy(fs::path(bin_dir) / sub, fs::path(work_dir) / "bin" / sub,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  {
    // The inner block closes the file, so its contents are written out before the client starts.
    std::ofstream f(fs::path(work_dir) / "bin/config.ini", std::ios::binary | std::ios::trunc);
    f << config_ini;
  }
  std::vector<std::string> env;
  // Drops an inherited XDG_CONFIG_HOME so that the one added below is the only one. It points into
  // the work directory, where log() looks.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
  env.push_back("XDG_CONFIG_HOME=" + (fs::path(work_dir) / "cfg").string());
  std::vector<char*> envp;
  // Pointers are taken only after env is complete, since growing the vector could move the
  // strings.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = (fs::path(work_dir) / "bin/vantorel").string();
  std::string arg = R"({"ip":"127.0.0.1","port":)" + std::to_string(port) + "}";
  std::vector<char*> argv{program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = (fs::path(work_dir) / "stdout.txt").string(), err = (fs::path(work_dir) / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

std::optional<int> Vantorel_Process::wait_exit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A normal exit gives its code and a signal its negated number, so SIGKILL gives -9. No
      // value means the limit passed or there was no child to wait for.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool Vantorel_Process::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

void Vantorel_Process::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the child so that it doesn't remain as a zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string Vantorel_Process::log() const {
  // If the file can't be opened, the result is an empty string.
  std::ifstream f(std::filesystem::path(work_dir_) / "cfg/dorvane/logs/vantorel.log", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace test_doubles
