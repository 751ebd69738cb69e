// A tiny HTTPS server for load tests: one JSON route on the HTTP server, with
// the threads and certificate given on the command line. Runs until SIGINT or
// SIGTERM. bench/http/run.sh drives it and nginx with h2load and s_time.
//
//   http_bench_server PORT CERT.pem KEY.pem [IO_THREADS]

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "crypto/cert.h"
#include "crypto/tls.h"
#include "http/server.h"

namespace asio = tindrel::net::asio;
namespace http = tindrel::http;

namespace {

// The reply bytes are the same as the nginx side of the comparison serves.
http::Response json(http::Request&) {
  http::Response r;
  r.Header.Add("Content-Type", "application/json");
  r.Body = "{\"ok\":true,\"name\":\"tindrel\"}\n";
  return r;
}

tindrel::net::Awaitable<void> serve(http::Server& server, tindrel::net::Acceptor acceptor) {
  tindrel::Error err = co_await server.Serve(std::move(acceptor));
  std::fprintf(stderr, "serve ended: %s\n", err.Text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT CERT KEY [IO_THREADS]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int threads = argc > 4 ? std::atoi(argv[4]) : 2;
  auto cert = tindrel::crypto::LoadX509KeyPair(argv[2], argv[3]);
  if (!cert) {
    std::fprintf(stderr, "certificate: %s\n", cert.error().Text().c_str());
    return 1;
  }
  tindrel::crypto::TLSServerSettings settings;
  settings.Cert = *cert;
  auto tls = tindrel::crypto::TLSServerConfig::New(std::move(settings));
  if (!tls) {
    std::fprintf(stderr, "tls: %s\n", tls.error().Text().c_str());
    return 1;
  }

  http::Router router;
  router.Handle("GET /json", &json);
  asio::io_context io(threads);
  http::Server server(io, {.Dispatch = router.AsDispatcher(), .TLS = *tls});
  tindrel::net::Acceptor acceptor(io);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  tindrel::net::ErrorCode ec;
  acceptor.open(ep.protocol(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
    return 1;
  }
  asio::co_spawn(io, serve(server, std::move(acceptor)), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const tindrel::net::ErrorCode&, int) { io.stop(); });
  std::fprintf(stderr, "listening on 127.0.0.1:%d with %d threads\n", port, threads);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& t : pool) {
    t.join();
  }
  return 0;
}
