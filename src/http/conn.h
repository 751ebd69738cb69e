#pragma once
// Internals shared by the server's translation units: the server's shared state,
// one connection (socket or TLS stream, deadline, shutdown hooks), the blocking
// pool and the protocol loops. Everything of one connection runs on its strand.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "http/server.h"
#include "http/tls_stream.h"

namespace tindrel::http {

namespace asio = net::asio;

// A few threads for handlers that block. Workers share the queue by reference
// count, so the pool may be destroyed from one of its own tasks.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void Post(std::move_only_function<void()> task);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> tasks;  // Guarded by mu.
    bool stop = false;                                    // Guarded by mu.
  };
  static void work(std::shared_ptr<State> st);
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

class Conn;

struct Server::Core {
  Core(asio::io_context& ioc, ServerOptions opts);
  asio::io_context& ioc;
  const ServerOptions opts;
  BlockingPool pool;

  std::mutex mu;
  std::condition_variable idle;                                 // signalled as conns_ empties
  bool shuttingDown = false;                                    // Guarded by mu.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;         // Guarded by mu.
  std::vector<std::pair<net::Executor, net::Acceptor*>> accepting;  // Guarded by mu.

  // Adds a connection unless the server is shutting down.
  bool Register(const std::shared_ptr<Conn>& c);
  void Unregister(Conn* c);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Core> core, net::Socket socket);
  ~Conn();

  Server::Core& core() { return *core_; }
  const ServerOptions& opts() const { return core_->opts; }
  net::Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  const net::Executor& executor() const { return ex_; }
  bool secure() const { return tls_.has_value(); }
  const std::optional<TLSState>& tlsState() const { return tlsState_; }

  // Wraps the socket in TLS; false when no connection object could be made (the
  // socket is then gone and only Close may follow).
  bool StartTLS();
  net::Awaitable<net::ErrorCode> Handshake(std::string_view alreadyRead);
  net::Awaitable<std::tuple<net::ErrorCode, size_t>> ReadSome(asio::mutable_buffer b);
  net::Awaitable<net::ErrorCode> Write(asio::const_buffer b);

  // After d, the socket is closed (ending any pending read), unless disarmed first.
  void ArmDeadline(std::chrono::nanoseconds d);
  void DisarmDeadline();
  void Close();
  bool closed() const { return closed_; }

  // The fields every request on this connection shares.
  void FillConnFields(Request& req) const;

  // Graceful shutdown as the protocol sees fit; set by the protocol loop. The
  // default closes an idle connection and marks a busy one to close after its reply.
  std::function<void()> onShutdown;
  bool idle = true;      // waiting for a request
  bool closing = false;  // finish the current exchange, then close

 private:
  std::shared_ptr<Server::Core> core_;
  net::Executor ex_;
  std::optional<net::Socket> plain_;
  std::optional<net::TLSStream> tls_;
  void startTimer();
  net::Timer deadline_;
  std::chrono::steady_clock::time_point deadlineAt_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerAt_{};
  bool timerPending_ = false;
  bool closed_ = false;
  std::string remoteAddr_, localAddr_;
  std::optional<TLSState> tlsState_;
};

// Runs f on the pool and resumes the awaiting coroutine on its own executor with
// the result. Not a coroutine itself: g++ 12 mishandles lambda temporaries inside
// co_await expressions, so callers pass a named function object.
template <class F>
auto RunBlocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto init = [&pool](auto handler, F fn) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.Post([h = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
      R r = fn();
      auto ex = work.get_executor();
      asio::dispatch(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(init, asio::use_awaitable,
                                                                       std::move(f));
}

// Calls the endpoint's handler; a stray exception becomes a 500.
Response Invoke(const Endpoint& ep, Request& req);
// Chooses the endpoint; a stray exception becomes a 500 endpoint.
Endpoint Dispatch(const ServerOptions& opts, Request& req);
// The handler, on the blocking pool when the endpoint asks for it.
net::Awaitable<Response> Answer(Server::Core& core, const Endpoint& ep, Request& req);

// The current time as an HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string_view HTTPDate();
// Whether a status may carry a body.
inline bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }
// A header value with CR, LF and NUL turned into blanks.
void SanitizeValue(std::string& v);

// The protocol loops; each returns when the connection is done with.
net::Awaitable<void> ServeH1(std::shared_ptr<Conn> c, std::string alreadyRead);
net::Awaitable<void> ServeH2(std::shared_ptr<Conn> c);

}  // namespace tindrel::http
