// End-to-end tests of the HTTP server on loopback with real clients: curl,
// h2load and openssl s_client, plus a raw socket where a client must misbehave.

#include "http/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/cert.h"
#include "crypto/tls.h"
#include "fixture.h"
#include "process.h"

namespace tindrel::http {
namespace {

namespace asio = net::asio;
using namespace std::chrono_literals;
using httptest::Gate;
using httptest::Loop;
using httptest::MakeCert;
using httptest::RawClient;


// Echoes what the server filled in for the request as " key=value" pieces, so tests can check
// substrings of the reply. TLS fields appear only on secure connections, and each X-Custom-Thing
// value appears once, in arrival order.
std::string info(const Request& r) {
  std::string out = "proto=" + r.Proto + " method=" + r.Method + " host=" + r.Host +
                    " remote=" + r.RemoteAddr + " path=" + r.Path + " query=" + r.RawQuery;
  if (r.TLS) {
    out += " tls=" + crypto::VersionName(r.TLS->Version) + " cipher=" + r.TLS->CipherSuite +
           " sni=" + r.TLS->ServerName + " alpn=" + r.TLS->ALPN +
           " resumed=" + (r.TLS->Resumed ? "true" : "false");
  }
  for (const auto& v : r.Header.Values("X-Custom-Thing")) {
    out += " custom=" + v;
  }
  return out + "\n";
}

// Reports the body length the handler received and whether it was cut at the route's limit.
Response bodyReport(Request& r) {
  return Response::Text(200, "len=" + std::to_string(r.Body.size()) +
                                 " truncated=" + (r.BodyTruncated ? "true" : "false") + "\n");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::TempDir();
    router_.Handle("GET /hello", [](Request&) { return Response::Text(200, "hello\n"); });
    router_.Handle("GET /info", [](Request& r) { return Response::Text(200, info(r)); });
    // A 1024-byte limit for the truncation tests, while /big allows 8 MiB so a 2 MiB upload
    // arrives whole.
    router_.Handle("POST /echo", &bodyReport, {.BodyLimit = 1024});
    router_.Handle("POST /big", &bodyReport, {.BodyLimit = 8 << 20});
    router_.Handle(
        "GET /slow",
        [this](Request&) {
          gate_.Enter();
          return Response::Text(200, "slow\n");
        },
        {.Blocking = true});
  }

  void TearDown() override {
    // Opening the gate first lets any blocked /slow handler return, so Shutdown is not held to its
    // deadline by the fixture.
    gate_.Release();
    if (server_) {
      // Shuts down with a 2 s deadline. Serve's coroutine must then end within 5 s with
      // kServerClosed.
      server_->Shutdown(std::chrono::steady_clock::now() + 2s);
      ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
      Error err = served_.get();
      EXPECT_TRUE(err.Is(kServerClosed)) << err.Text();
      server_.reset();
    }
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<crypto::TLSServerConfig> tls(crypto::TLSServerSettings s = {}) {
    // A caller may supply a certificate or a chooser. Only when neither is set is the a.test
    // certificate filled in.
    if (!s.Cert && !s.GetCertificate) {
      s.Cert = MakeCert("a.test");
    }
    auto cfg = crypto::TLSServerConfig::New(std::move(s));
    EXPECT_TRUE(cfg.has_value());
    return cfg ? *cfg : nullptr;
  }

  ServerOptions options(bool secure = true) {
    ServerOptions o{.Dispatch = router_.AsDispatcher()};
    if (secure) {
      o.TLS = tls();
    }
    return o;
  }

  void start(ServerOptions opts) {
    // scheme_ follows whether TLS is set, so url() builds a matching address.
    scheme_ = opts.TLS ? "https" : "http";
    server_ = std::make_unique<Server>(loop_.io, std::move(opts));
    // Binding port 0 lets the system choose a free port, which is read back before Serve takes the
    // acceptor.
    net::Acceptor acceptor(loop_.io,
                           asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    // The future is taken before spawning, so served_ can be waited on once Serve ends and the
    // handler sets the promise.
    served_ = servedPromise_.get_future();
    asio::co_spawn(loop_.io, server_->Serve(std::move(acceptor)),
                   [this](std::exception_ptr, Error err) { servedPromise_.set_value(err); });
  }

  std::string url(const std::string& path) {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  testutil::CommandResult curl(std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    return testutil::Run(argv);
  }

  std::string writeFile(const std::string& name, size_t size) {
    std::string path = dir_ + "/" + name;
    // Writes size bytes of 'x', used as an upload body by curl.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  testutil::CommandResult sClient(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    // input goes to s_client's standard input, which lets a test send a raw HTTP request over TLS.
    return testutil::Run(argv, {}, input);
  }

  Loop loop_;
  Router router_;
  Gate gate_;
  std::string dir_;
  std::unique_ptr<Server> server_;
  std::promise<Error> servedPromise_;
  std::future<Error> served_;
  std::string scheme_;
  int port_ = 0;
};

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST_F(ServerTest, ServesHTTP11AndHTTP2OverTLSChosenByALPN) {
  start(options());
  struct Case {
    std::string flag, version, alpn;
  };
  for (const auto& c : {Case{"--http1.1", "1.1", "http/1.1"}, Case{"--http2", "2", "h2"}}) {
    SCOPED_TRACE(c.flag);
    auto r = curl({c.flag, "-w", "%{http_version}"}, "/hello");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n" + c.version);

    // Two spellings of one header name must reach the handler as two values, in order.
    r = curl({c.flag, "-H", "x-custom-thing: 1", "-H", "X-Custom-Thing: 2"}, "/info?a=b%20c");
    EXPECT_TRUE(contains(r.out, " alpn=" + c.alpn + " ")) << r.out;
    EXPECT_TRUE(contains(r.out, " tls=TLS1.3 cipher=TLS_")) << r.out;
    EXPECT_TRUE(contains(r.out, " remote=127.0.0.1:")) << r.out;
    EXPECT_TRUE(contains(r.out, " host=127.0.0.1:" + std::to_string(port_) + " ")) << r.out;
    // RawQuery keeps the escape "%20" undecoded.
    EXPECT_TRUE(contains(r.out, " path=/info query=a=b%20c ")) << r.out;
    EXPECT_TRUE(contains(r.out, " custom=1 custom=2\n")) << r.out;
  }
  // TLS 1.2 reports its cipher suite by the IANA name as well.
  auto r = curl({"--http2", "--tls-max", "1.2"}, "/info");
  EXPECT_TRUE(contains(r.out, " tls=TLS1.2 cipher=TLS_ECDHE_ECDSA_WITH_")) << r.out;
  r = curl({"--http2"}, "/info");
  EXPECT_TRUE(contains(r.out, "proto=HTTP/2.0 ")) << r.out;
  r = curl({"--http1.1"}, "/info");
  EXPECT_TRUE(contains(r.out, "proto=HTTP/1.1 ")) << r.out;
}

TEST_F(ServerTest, HeadAndRoutingErrorsLookTheSameOnBothProtocols) {
  start(options());
  for (const std::string flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    auto r = curl({flag, "-I"}, "/hello");
    std::string head = ToLower(r.out);
    EXPECT_TRUE(contains(head, " 200")) << r.out;
    // HEAD reports the 6-byte length of "hello\n" but sends no body, so the output ends at the
    // blank line.
    EXPECT_TRUE(contains(head, "content-length: 6\r\n")) << r.out;
    EXPECT_TRUE(contains(head, "date: ")) << r.out;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << r.out;

    r = curl({flag, "-i", "-X", "POST"}, "/hello");
    head = ToLower(r.out);
    EXPECT_TRUE(contains(head, " 405")) << r.out;
    EXPECT_TRUE(contains(head, "allow: get, head\r\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\r\n\r\nMethod Not Allowed\n")) << r.out;

    r = curl({flag, "-w", "%{http_code}"}, "/missing");
    EXPECT_EQ(r.out, "404 page not found\n404");
  }
}

TEST_F(ServerTest, BodiesPastTheLimitAreCutAndFlagged) {
  start(options());
  std::string small = writeFile("small", 1000);
  std::string over = writeFile("over", 2000);
  std::string huge = writeFile("huge", 2 << 20);
  for (const std::string flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    auto r = curl({flag, "--data-binary", "@" + small}, "/echo");
    EXPECT_EQ(r.out, "len=1000 truncated=false\n") << r.err;
    r = curl({flag, "--data-binary", "@" + over}, "/echo");
    // 2000 bytes against the 1024-byte limit give exactly 1024 with the flag set. The 2 MiB upload
    // is cut the same way, while /big takes all 2,097,152 bytes.
    EXPECT_EQ(r.out, "len=1024 truncated=true\n") << r.err;
    r = curl({flag, "--data-binary", "@" + huge}, "/echo");
    EXPECT_EQ(r.out, "len=1024 truncated=true\n") << r.err;
    r = curl({flag, "--data-binary", "@" + huge}, "/big");
    EXPECT_EQ(r.out, "len=2097152 truncated=false\n") << r.err;
  }
  // A chunked body and a second request on the same connection.
  auto r = testutil::Run({"curl", "-sS", "-k", "--http1.1", "-H", "Transfer-Encoding: chunked",
                          "--data-binary", "@" + over, url("/echo"), "--next", "-k", "--http1.1",
                          url("/hello")});
  // The chunked upload is also cut to 1024 bytes, and the next request on the same connection
  // still gets "hello". So the rest of the cut body was consumed without being taken as a new
  // request.
  EXPECT_EQ(r.out, "len=1024 truncated=true\nhello\n") << r.err;
}

TEST_F(ServerTest, H2loadRunsCompleteOnBothProtocols) {
  start(options());
  // 400 requests over 4 connections with up to 10 streams each, then 200 requests over HTTP/1.1.
  auto r = testutil::Run({"h2load", "-n", "400", "-c", "4", "-m", "10", url("/hello")});
  EXPECT_TRUE(contains(r.out, "400 succeeded, 0 failed")) << r.out;
  r = testutil::Run({"h2load", "--h1", "-n", "200", "-c", "4", url("/hello")});
  EXPECT_TRUE(contains(r.out, "200 succeeded, 0 failed")) << r.out;
  // Ten concurrent 2 MiB uploads on one connection: more than the connection's
  // body budget, so the window reopens stream by stream and all of them finish.
  std::string body = writeFile("body", 2 << 20);
  r = testutil::Run({"h2load", "-n", "10", "-c", "1", "-m", "10", "-d", body, url("/big")});
  EXPECT_TRUE(contains(r.out, "10 succeeded, 0 failed")) << r.out;
}

TEST_F(ServerTest, CertificateChooserSeesTheServerNameAndCanRefuse) {
  crypto::Certificate a = MakeCert("a.test"), b = MakeCert("b.test");
  crypto::TLSServerSettings s;
  // Fails for "fail.test", gives b's certificate for "b.test" and a's certificate for any other
  // name or none.
  s.GetCertificate = [a, b](std::string_view name) -> Result<crypto::Certificate> {
    if (name == "fail.test") {
      return Fail("no certificate for fail.test");
    }
    return name == "b.test" ? b : a;
  };
  ServerOptions o = options(false);
  o.TLS = tls(std::move(s));
  start(std::move(o));

  auto r = sClient({"-servername", "b.test", "-alpn", "h2"});
  EXPECT_TRUE(contains(r.out, "subject=CN = b.test")) << r.out;
  EXPECT_TRUE(contains(r.out, "ALPN protocol: h2")) << r.out;
  r = sClient({"-alpn", "http/1.1"});
  EXPECT_TRUE(contains(r.out, "subject=CN = a.test")) << r.out;
  EXPECT_TRUE(contains(r.out, "ALPN protocol: http/1.1")) << r.out;
  r = sClient({"-servername", "fail.test"});
  // A failed chooser ends the handshake before any certificate is sent, so no subject is printed.
  EXPECT_FALSE(contains(r.out, "subject=")) << r.out;
  // A client whose protocols the server does not speak is refused.
  r = sClient({"-alpn", "spdy/3"});
  EXPECT_TRUE(contains(r.err, "no application protocol")) << r.err;
  EXPECT_FALSE(contains(r.out, "subject=")) << r.out;

  // --resolve maps b.test, but the URL uses the IP, so curl sends no server name and sni is empty.
  r = curl({"--http2", "--resolve", "b.test:" + std::to_string(port_) + ":127.0.0.1"},
           "/info");  // by IP: no server name
  EXPECT_TRUE(contains(r.out, " sni= ")) << r.out;
  // This time the URL names b.test, so the server name reaches the handler.
  r = testutil::Run({"curl", "-sS", "-k", "--resolve", "b.test:" + std::to_string(port_) + ":127.0.0.1",
           "https://b.test:" + std::to_string(port_) + "/info"});
  EXPECT_TRUE(contains(r.out, " sni=b.test ")) << r.out;
}

TEST_F(ServerTest, TLSSessionsResume) {
  start(options());
  std::string session = dir_ + "/session.pem";
  const std::string request = "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The first connection saves its TLS session to a file. The second offers it back and must be
  // resumed, with the handler seeing resumed=true.
  auto r = sClient({"-ign_eof", "-sess_out", session}, request);
  EXPECT_TRUE(contains(r.out, " resumed=false")) << r.out;
  r = sClient({"-ign_eof", "-sess_in", session}, request);
  EXPECT_TRUE(contains(r.out, "Reused, TLSv1.3")) << r.out;
  EXPECT_TRUE(contains(r.out, " resumed=true")) << r.out;
}

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  // The search restarts one byte after each match, so overlapping matches are counted too.
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(ServerTest, ClearTextHTTP11PipelinesAndRefusesBadRequests) {
  start(options(false));
  {
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    // Two pipelined requests in one write. The second asks to close, so ReadAll returns after its
    // reply.
    c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n"
           "Connection: close\r\n\r\n");
    std::string out = c.ReadAll();
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK\r\n"), 2u) << out;
    EXPECT_TRUE(out.ends_with("Connection: close\r\n\r\nhello\n")) << out;
  }
  struct Case {
    std::string request, status;
  };
  for (const auto& c : {
           // In order: no Host, two Hosts, a target without a leading "/", a line with no version,
           // a field of 1100 KiB (431), HTTP/1.0 without Host (accepted), and version 2.0 on an
           // HTTP/1.1 connection.
           Case{"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"GET nothing HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"BROKEN\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"GET /hello HTTP/1.1\r\nHost: a\r\nX: " + std::string(1100 << 10, 'y') + "\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
           Case{"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
           Case{"GET /hello HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
       }) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawClient raw(port_);
    raw.Send(c.request);
    std::string out = raw.ReadAll();
    EXPECT_TRUE(out.starts_with(c.status)) << out.substr(0, 200);
  }
}

TEST_F(ServerTest, ReadHeaderTimeoutClosesSlowClients) {
  ServerOptions o = options(false);
  o.ReadHeaderTimeout = 300ms;
  start(std::move(o));
  RawClient idleAfterHalfAHead(port_);
  // Half a head and then silence: the server closes after ReadHeaderTimeout without writing, so
  // ReadAll returns empty after roughly 300 ms.
  idleAfterHalfAHead.Send("GET /hello HTTP/1.1\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(idleAfterHalfAHead.ReadAll(), "");
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);

  // A complete request within the time-out is served, however slow the body.
  RawClient prompt(port_);
  prompt.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(500ms);  // past the time-out: the head was complete
  prompt.Send("abc");
  EXPECT_TRUE(prompt.ReadAll().ends_with("len=3 truncated=false\n"));
}

TEST_F(ServerTest, ReadHeaderTimeoutClosesHTTP2ConnectionsWithoutARequest) {
  ServerOptions o = options();
  o.ReadHeaderTimeout = 300ms;
  start(std::move(o));
  auto t0 = std::chrono::steady_clock::now();
  auto r = sClient({"-alpn", "h2", "-ign_eof"});  // handshakes, then never sends the preface
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(contains(r.out, "ALPN protocol: h2")) << r.out;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 8s);
}

TEST_F(ServerTest, ShutdownWaitsForARequestInProgress) {
  start(options());
  // curl runs on its own thread because it blocks until /slow answers.
  auto client = std::async(std::launch::async, [this] { return curl({"--http2"}, "/slow"); });
  // Waits until the handler is inside, so Shutdown begins with a request in progress.
  ASSERT_TRUE(gate_.WaitEntered());
  auto shutdown = std::async(std::launch::async, [this] {
    server_->Shutdown(std::chrono::steady_clock::now() + 20s);
  });
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);  // the listener closes at once
  // Shutdown itself must still be waiting on the open request.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  gate_.Release();
  EXPECT_EQ(client.get().out, "slow\n");
  EXPECT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  // Once Shutdown has returned, no connections remain.
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  EXPECT_NE(curl({}, "/hello").status, 0);  // nobody listens any more
}

TEST_F(ServerTest, ShutdownClosesWhatIsLeftAtTheDeadline) {
  start(options());
  auto client = std::async(std::launch::async, [this] { return curl({"--http1.1"}, "/slow"); });
  ASSERT_TRUE(gate_.WaitEntered());
  auto t0 = std::chrono::steady_clock::now();
  // Called on the test thread, this returns only at the deadline, because the handler stays
  // blocked until the gate opens below.
  server_->Shutdown(t0 + 300ms);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 3s);
  auto r = client.get();
  // The connection is closed without a reply, so curl fails with empty output.
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  gate_.Release();
}

// Accepts one connection itself, reads its first bytes and hands both over.
net::Awaitable<void> acceptAndHandOver(Server& server, net::Acceptor& acceptor, size_t peek) {
  net::Socket socket(co_await asio::this_coro::executor);
  // An accept or read error ends the coroutine quietly, and the test then fails on curl's output.
  auto [ec] = co_await acceptor.async_accept(socket);
  if (ec) {
    co_return;
  }
  std::string first(peek, '\0');
  // async_read fills the whole buffer, so exactly peek bytes (5 here) are taken from the socket:
  // part of the TLS handshake, or "GET /" in clear text.
  auto [rec, n] = co_await asio::async_read(socket, asio::buffer(first));
  if (rec) {
    co_return;
  }
  // The bytes already read go with the socket, and the server must treat them as the start of the
  // stream.
  co_await server.ServeConnection(std::move(socket), first);
}

TEST_F(ServerTest, ServesConnectionsWhoseFirstBytesWereAlreadyRead) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "tls" : "clear text");
    scheme_ = secure ? "https" : "http";
    // A separate server per mode, reached only through the single connection handed over below.
    Server server(loop_.io, options(secure));
    net::Acceptor acceptor(loop_.io,
                           asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    std::promise<void> done;
    // done is set when the coroutine ends, whether it served the connection or hit an error.
    asio::co_spawn(loop_.io, acceptAndHandOver(server, acceptor, 5),
                   [&done](std::exception_ptr) { done.set_value(); });
    auto r = curl({secure ? "--http2" : "--http1.1"}, "/info");
    EXPECT_TRUE(contains(r.out, secure ? "proto=HTTP/2.0 " : "proto=HTTP/1.1 ")) << r.err;
    EXPECT_TRUE(contains(r.out, " path=/info ")) << r.out;
    // The coroutine must end after curl's connection is served and closed.
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace tindrel::http
