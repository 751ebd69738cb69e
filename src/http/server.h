#pragma once
// The HTTP server: HTTP/1.1 and, by ALPN "h2" over TLS, HTTP/2, on the Asio
// coroutines of one io_context. One Server serves any number of listeners and
// single connections with one Dispatcher; Shutdown stops all of them. Each
// connection runs on its own strand; Blocking endpoints run on the server's
// small blocking pool while the connection waits.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/asio.h"
#include "http/http.h"

namespace tindrel::crypto {
class TLSServerConfig;
}

namespace tindrel::http {

// Serve's result once the listener was closed by Shutdown (or was not open).
inline const Error kServerClosed = Error::Fixed("http: Server closed");

struct ServerOptions {
  Dispatcher Dispatch{};
  // From the start of a connection (TLS handshake included) or the first byte of
  // a later HTTP/1.1 request until its head is complete; over HTTP/2 until the
  // first request head. There is no other read, write or idle time-out.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  std::shared_ptr<crypto::TLSServerConfig> TLS{};  // null: clear text (HTTP/1.1 only)
  size_t MaxHeaderBytes = (1 << 20) + 4096;      // request head, either protocol
  size_t BlockingThreads = 4;
};

class Server {
 public:
  Server(net::asio::io_context& ioc, ServerOptions opts);
  // Closes what is still open without waiting; connections still running keep
  // the shared state (and the blocking pool) alive until they end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the acceptor fails or Shutdown closes it. Returns kServerClosed
  // after Shutdown; other accept errors are logged once, paused over and retried,
  // except those that say the acceptor is unusable (returned as they are).
  net::Awaitable<Error> Serve(net::Acceptor acceptor);

  // Serves one accepted connection whose first bytes were already read from it
  // (they are replayed to the TLS handshake or the HTTP/1.1 parser). Returns when
  // the connection ends. The socket should have its own strand (net::NewStrand).
  net::Awaitable<void> ServeConnection(net::Socket socket, std::string alreadyRead);

  // Graceful stop: closes the listeners, closes idle connections, lets requests
  // in progress finish (HTTP/2 connections get GOAWAY) and at the deadline closes
  // what is left. Blocks until then; call it from a thread that is not running
  // the io_context. Later Serve calls return kServerClosed at once.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections currently open (for tests and the shutdown wait).
  size_t ActiveConnections() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tindrel::http
