/*
 * Runs the server's connections. Each accept loop runs on its own strand and spawns serveConn for
 * every accepted socket on a fresh strand; serveConn wraps it in a Conn, registers it in the
 * shared Core, arms the header deadline, does the TLS handshake when configured and hands over to
 * HTTP/2 or HTTP/1.1. Core's mutex guards shuttingDown, the registered acceptors and a map of weak
 * connection references that shrinks as each Conn is destroyed. Shutdown and the destructor set
 * shuttingDown and post closes to each acceptor's and connection's executor; Shutdown then waits
 * on Core's idle condition.
 */
#include "http/server.h"

#include <ctime>

#include "base/log.h"
#include "base/netaddr.h"
#include "crypto/tls.h"
#include "http/conn.h"

namespace tindrel::http {

// BlockingPool

BlockingPool::BlockingPool(size_t threads) : state_(std::make_shared<State>()) {
  // Zero threads still gives one worker.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    // Each worker holds its own reference to State, so a detached worker keeps the queue and mutex
    // alive.
    threads_.emplace_back(&BlockingPool::work, state_);
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock so a worker between its predicate check and its wait cannot miss it.
    state_->stop = true;
  }
  state_->cv.notify_all();
  for (auto& t : threads_) {
    // The last reference to the server may drop inside one of our own tasks.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void BlockingPool::Post(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

// Checks stop before taking work, so once the destructor runs, queued tasks are never started.
void BlockingPool::work(std::shared_ptr<State> st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    st->cv.wait(lock, [&] { return st->stop || !st->tasks.empty(); });
    if (st->stop) {
      // Tasks left over are dropped: their coroutines are destroyed unresumed.
      auto drop = std::move(st->tasks);
      lock.unlock();
      return;
    }
    auto task = std::move(st->tasks.front());
    st->tasks.pop_front();
    lock.unlock();
    // Runs unlocked so other workers and Post are not held up meanwhile.
    task();
    // Destroys the task and what it captured before relocking, so that teardown never runs under
    // the mutex.
    task = nullptr;
    lock.lock();
  }
}

// Core

Server::Core::Core(asio::io_context& ioc_, ServerOptions opts_)
    : ioc(ioc_), opts(std::move(opts_)), pool(opts.BlockingThreads) {}

// Refuses once shuttingDown is set; both this and stopAccepting hold mu, so no connection slips
// past stopAccepting's snapshot.
bool Server::Core::Register(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  if (shuttingDown) {
    return false;
  }
  conns.emplace(c.get(), c);
  return true;
}

// Called from ~Conn; emptying the map wakes Shutdown's wait.
void Server::Core::Unregister(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  if (conns.empty()) {
    idle.notify_all();
  }
}

// Conn

namespace {

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 client on a dual-stack socket appears as an IPv4-mapped IPv6 address; it is reported
  // in its IPv4 text.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

}  // namespace

Conn::Conn(std::shared_ptr<Server::Core> core, net::Socket socket)
    : core_(std::move(core)),
      ex_(socket.get_executor()),
      plain_(std::move(socket)),
      deadline_(ex_) {
  // Failed address queries leave the texts empty; a failed no_delay is ignored.
  net::ErrorCode ec;
  auto remote = plain_->remote_endpoint(ec);
  if (!ec) {
    remoteAddr_ = endpointText(remote);
  }
  auto local = plain_->local_endpoint(ec);
  if (!ec) {
    localAddr_ = endpointText(local);
  }
  plain_->set_option(asio::ip::tcp::no_delay(true), ec);
}

// The map entry lasts as long as the last shared_ptr to the Conn, including those held by
// Shutdown.
Conn::~Conn() { core_->Unregister(this); }

bool Conn::StartTLS() {
  auto stream = net::NewTLSStream(std::move(*plain_), *opts().TLS);
  // plain_ is emptied even when NewTLSStream fails, leaving neither socket; Close checks for that.
  plain_.reset();
  if (!stream) {
    return false;
  }
  tls_.emplace(std::move(*stream));
  return true;
}

net::Awaitable<net::ErrorCode> Conn::Handshake(std::string_view alreadyRead) {
  net::ErrorCode ec = co_await net::HandshakeTLS(*tls_, alreadyRead);
  // The negotiated parameters are copied once here and handed to every request by FillConnFields.
  if (!ec) {
    crypto::TLSConnectionState st = crypto::ConnectionState(tls_->native_handle());
    tlsState_ = TLSState{st.Version, std::move(st.CipherSuite), std::move(st.ServerName),
                         std::move(st.ALPN), st.Resumed};
  }
  co_return ec;
}

net::Awaitable<std::tuple<net::ErrorCode, size_t>> Conn::ReadSome(asio::mutable_buffer b) {
  if (tls_) {
    co_return co_await tls_->async_read_some(b);
  }
  co_return co_await plain_->async_read_some(b);
}

net::Awaitable<net::ErrorCode> Conn::Write(asio::const_buffer b) {
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, b);
    (void)n;
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(*plain_, b);
  (void)n;
  co_return ec;
}

// Arming and disarming only move deadlineAt_: a connection serving requests back
// to back must not pay for timer-queue updates on every one. The timer, when it
// fires, closes the connection or waits on for the deadline as it stands then.
void Conn::ArmDeadline(std::chrono::nanoseconds d) {
  // Example: with a timer pending for t+10s, ArmDeadline(10s) at t+3s only moves deadlineAt_ to
  // t+13s; the timer fires at t+10s, finds the deadline ahead and waits again until t+13s. An
  // earlier deadline restarts the timer at once.
  deadlineAt_ = std::chrono::steady_clock::now() + d;
  if (!timerPending_ || deadlineAt_ < timerAt_) {
    startTimer();
  }
}

void Conn::DisarmDeadline() { deadlineAt_ = std::chrono::steady_clock::time_point::max(); }

void Conn::startTimer() {
  timerPending_ = true;
  timerAt_ = deadlineAt_;
  deadline_.expires_at(timerAt_);  // a wait still pending completes as aborted
  // A weak reference keeps a pending wait from holding the connection alive; at records which
  // start this completion belongs to.
  deadline_.async_wait([w = weak_from_this(), at = timerAt_](net::ErrorCode ec) {
    auto c = w.lock();
    if (!c || c->closed_ || at != c->timerAt_) {
      return;  // superseded by a later startTimer, or the connection is gone
    }
    c->timerPending_ = false;
    // A cancelled wait or a disarmed deadline ends the chain; timerPending_ is already false, so
    // the next ArmDeadline starts a fresh timer.
    if (ec || c->deadlineAt_ == std::chrono::steady_clock::time_point::max()) {
      return;
    }
    if (std::chrono::steady_clock::now() >= c->deadlineAt_) {
      c->Close();
    } else {
      c->startTimer();
    }
  });
}

void Conn::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  deadline_.cancel();
  if (!tls_ && !plain_) {
    return;  // the socket went with a failed StartTLS
  }
  net::ErrorCode ec;
  socket().shutdown(asio::socket_base::shutdown_both, ec);
  socket().close(ec);
}

void Conn::FillConnFields(Request& req) const {
  req.RemoteAddr = remoteAddr_;
  req.LocalAddr = localAddr_;
  req.TLS = tlsState_;
}

// Handlers

Response Invoke(const Endpoint& ep, Request& req) {
  // Exceptions from the handler are logged with the path and turned into a 500 response.
  try {
    return ep.Handle(req);
  } catch (const std::exception& e) {
    log::Error("http handler failed", {{"path", req.Path}, {"err", e.what()}});
  } catch (...) {
    log::Error("http handler failed", {{"path", req.Path}});
  }
  return Response::Text(500, "Internal Server Error\n");
}

Endpoint Dispatch(const ServerOptions& opts, Request& req) {
  // A throwing dispatcher or an endpoint without a handler both yield a 500 endpoint; the
  // exception is not logged.
  try {
    Endpoint ep = opts.Dispatch(req);
    if (ep.Handle) {
      return ep;
    }
  } catch (...) {
  }
  return Endpoint{[](Request&) { return Response::Text(500, "Internal Server Error\n"); }};
}

net::Awaitable<Response> Answer(Server::Core& core, const Endpoint& ep, Request& req) {
  if (!ep.Blocking) {
    co_return Invoke(ep, req);
  }
  // The lambda holds references, so ep and req must stay alive until the pooled call's result is
  // awaited.
  auto call = [&ep, &req] { return Invoke(ep, req); };
  co_return co_await RunBlocking(core.pool, std::move(call));
}

std::string_view HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Per-thread cache: the text is reformatted only when the second changes, and the returned view
  // points into this thread's buffer, so it changes with the next call in a later second.
  thread_local std::time_t cachedAt = 0;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cachedAt = now;
  }
  return text;
}

void SanitizeValue(std::string& v) {
  for (char& c : v) {
    // Replaces CR, LF and NUL with spaces so a value cannot break a header line; the length stays
    // the same.
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
}

// Server

namespace {

net::Awaitable<void> serveConn(std::shared_ptr<Server::Core> core, net::Socket socket,
                               std::string alreadyRead) {
  try {
    auto c = std::make_shared<Conn>(core, std::move(socket));
    if (!core->Register(c)) {
      c->Close();
      co_return;
    }
    const ServerOptions& opts = core->opts;
    // Armed before the handshake, so the header time-out covers TLS as well.
    c->ArmDeadline(opts.ReadHeaderTimeout);
    bool h2 = false;
    if (opts.TLS) {
      if (!c->StartTLS()) {
        c->Close();
        co_return;
      }
      net::ErrorCode ec = co_await c->Handshake(alreadyRead);
      // closed() catches the deadline closing the connection during the handshake.
      if (ec || c->closed()) {
        // Handshake failures are the client's business; nothing is logged.
        c->Close();
        co_return;
      }
      // TLS consumed these bytes; HTTP/1.1 must not see them again.
      alreadyRead.clear();
      // HTTP/2 only over TLS, and only when ALPN chose "h2".
      h2 = c->tlsState() && c->tlsState()->ALPN == "h2";
    }
    if (h2) {
      co_await ServeH2(c);
    } else {
      co_await ServeH1(c, std::move(alreadyRead));
    }
    c->Close();
  } catch (const std::exception& e) {
    log::Error("http connection failed", {{"err", e.what()}});
  }
}

bool unusable(const net::ErrorCode& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

net::Awaitable<Error> acceptLoop(std::shared_ptr<Server::Core> core, net::Acceptor* acceptor) {
  bool failing = false;
  for (;;) {
    net::Socket socket(net::NewStrand(core->ioc));
    auto [ec] = co_await acceptor->async_accept(socket);
    {
      std::lock_guard lock(core->mu);
      // Checked before the error, so a close by stopAccepting returns kServerClosed rather than an
      // accept error.
      if (core->shuttingDown || !acceptor->is_open()) {
        co_return kServerClosed;
      }
    }
    if (ec) {
      if (unusable(ec)) {
        co_return Error::FromCode(ec);
      }
      // Logs only the first error of a run of failures; a success resets it, and the 50 ms pause
      // keeps a lasting error from spinning the loop.
      if (!failing) {
        log::Warn("http accept failed", {{"err", ec.message()}});
        failing = true;
      }
      net::Timer pause(co_await asio::this_coro::executor);
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait();
      continue;
    }
    failing = false;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveConn(core, std::move(socket), std::string()), asio::detached);
  }
}

net::Awaitable<Error> serveAcceptor(std::shared_ptr<Server::Core> core, net::Acceptor acceptor) {
  net::Executor strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(core->mu);
    if (core->shuttingDown || !acceptor.is_open()) {
      co_return kServerClosed;
    }
    // The acceptor lives in this frame; registering its address with the strand lets stopAccepting
    // post a close onto it.
    core->accepting.emplace_back(strand, &acceptor);
  }
  Error err = co_await acceptLoop(core, &acceptor);
  std::lock_guard lock(core->mu);
  // Removed under mu before the frame ends, so a close posted later finds it gone and does
  // nothing.
  std::erase_if(core->accepting, [&](const auto& a) { return a.second == &acceptor; });
  co_return err;
}

// Marks the server as shutting down, closes its acceptors and returns the open
// connections.
std::vector<std::shared_ptr<Conn>> stopAccepting(const std::shared_ptr<Server::Core>& core) {
  std::vector<std::shared_ptr<Conn>> open;
  std::lock_guard lock(core->mu);
  core->shuttingDown = true;
  for (auto& [ex, acceptor] : core->accepting) {
    // The acceptor is closed on its loop's strand, if that loop still runs then.
    asio::post(ex, [core, acceptor] {
      std::lock_guard lock(core->mu);
      // Closes only while the acceptor is still registered, that is, while its frame still exists.
      for (auto& a : core->accepting) {
        if (a.second == acceptor) {
          net::ErrorCode ec;
          acceptor->close(ec);
        }
      }
    });
  }
  for (auto& [ptr, weak] : core->conns) {
    // Connections already being destroyed fail to lock and are skipped.
    if (auto c = weak.lock()) {
      open.push_back(std::move(c));
    }
  }
  return open;
}

}  // namespace

Server::Server(asio::io_context& ioc, ServerOptions opts)
    : core_(std::make_shared<Core>(ioc, std::move(opts))) {}

Server::~Server() {
  std::vector<std::shared_ptr<Conn>> open = stopAccepting(core_);
  for (auto& c : open) {
    // Closes are posted to each connection's strand; the destructor does not wait for them.
    asio::post(c->executor(), [c] { c->Close(); });
  }
}

net::Awaitable<Error> Server::Serve(net::Acceptor acceptor) {
  // The accept loop runs on a strand of its own so that Shutdown can close the
  // acceptor between two of its steps.
  auto strand = net::NewStrand(core_->ioc);
  co_return co_await asio::co_spawn(strand, serveAcceptor(core_, std::move(acceptor)),
                                    asio::use_awaitable);
}

net::Awaitable<void> Server::ServeConnection(net::Socket socket, std::string alreadyRead) {
  // Moved onto a strand of its own, whatever executor the caller used.
  net::Socket own(net::NewStrand(core_->ioc));
  net::ErrorCode ec;
  // The protocol comes from the local endpoint so the native descriptor can be reassigned; any
  // error ends the call without serving.
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    co_return;
  }
  // release hands the descriptor over, so the old socket no longer closes it.
  own.assign(protocol, socket.release(ec), ec);
  if (ec) {
    co_return;
  }
  auto ex = own.get_executor();
  co_await asio::co_spawn(ex, serveConn(core_, std::move(own), std::move(alreadyRead)),
                          asio::use_awaitable);
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Conn>> open = stopAccepting(core_);
  for (auto& c : open) {
    // On the connection's strand: a protocol hook when one is set, otherwise an idle connection
    // closes now and a busy one is only marked closing.
    asio::post(c->executor(), [c] {
      if (c->onShutdown) {
        c->onShutdown();
      } else if (c->idle) {
        c->Close();
      } else {
        c->closing = true;
      }
    });
  }
  // Drops these references before waiting: ~Conn is what unregisters, so held shared_ptrs would
  // keep conns from ever emptying.
  open.clear();

  std::unique_lock lock(core_->mu);
  // Returns as soon as the map is empty; otherwise, at the deadline, the remaining connections are
  // closed on their strands.
  if (core_->idle.wait_until(lock, deadline, [&] { return core_->conns.empty(); })) {
    return;
  }
  for (auto& [ptr, weak] : core_->conns) {
    if (auto c = weak.lock()) {
      open.push_back(std::move(c));
    }
  }
  lock.unlock();
  for (auto& c : open) {
    asio::post(c->executor(), [c] { c->Close(); });
  }
  // Handlers still running keep their connection object until they return;
  // their sockets are closed, which is all a deadline can do.
}

size_t Server::ActiveConnections() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

}  // namespace tindrel::http
