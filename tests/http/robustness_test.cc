// Misbehaving clients against the HTTP server on loopback: heads and bodies that
// never end or arrive too slowly, clients that never read, HTTP/2 resets and
// header floods. Each test checks a bound and that the server goes on serving.

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/tls.h"
#include "fixture.h"
#include "process.h"

namespace tindrel::http {
namespace {

using namespace std::chrono_literals;
using namespace httptest;


// The HTTP/2 SETTINGS identifier for the initial stream window. Sending it with value 0 stops the
// server from sending DATA on any stream.
constexpr uint16_t kInitialWindowSize = 4;
// The RST_STREAM error code the server uses for streams it refuses past its limit.
constexpr uint32_t kRefusedStream = 7;

// Reads a big-endian 32-bit error code from the payload. It sits at offset 0 for RST_STREAM and at
// offset 4 for GOAWAY, whose first four bytes hold the last stream id. Payloads shorter than four
// bytes give 0.
uint32_t errorCode(const Frame& f) {
  if (f.payload.size() < 4) {
    return 0;
  }
  // Each byte goes through uint8_t first, so a char with its high bit set is not sign-extended
  // into the upper bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(f.payload[i])); };
  size_t at = f.type == kGoaway ? 4 : 0;
  return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
}

class RobustnessTest : public ::testing::Test {
 protected:
  RobustnessTest() {
    router_.Handle("GET /hello", [](Request&) { return Response::Text(200, "hello\n"); });
    // A 256 KiB reply, so a few unread replies fill the socket buffers of a client that never
    // reads.
    router_.Handle("GET /big", [](Request&) { return Response::Text(200, std::string(256 << 10, 'b')); });
    router_.Handle("GET /items/{id}", [](Request& r) {
      return Response::Text(200, "id=" + r.PathValue("id") + "\n");
    });
    router_.Handle(
        "POST /echo",
        [](Request& r) {
          return Response::Text(200, "host=" + r.Host + " custom=" + r.Header.Get("X-Custom-Thing") +
                                         " len=" + std::to_string(r.Body.size()) + "\n");
        },
        {.BodyLimit = 1024});
    router_.Handle(
        "GET /slow",
        [this](Request&) {
          // Blocks until the test opens the gate. Because the route is Blocking, this waits off
          // the event loop, and other connections keep being served meanwhile.
          gate_.Enter();
          return Response::Text(200, "slow\n");
        },
        {.Blocking = true});
    router_.Handle(
        "GET /pool", [](Request&) { return Response::Text(200, "pool\n"); }, {.Blocking = true});
    router_.Handle(
        "POST /hold",
        [this](Request& r) {
          // The view points into the request's own body and is read only after the gate opens. The
          // copy therefore shows whether a stream reset in between has freed or changed that
          // storage.
          std::string_view body = r.Body;  // as a parser would hold it
          gate_.Enter();
          std::string copy(body);
          held_.set_value(copy);
          return Response::Text(200, copy);
        },
        {.Blocking = true});
  }
  // Opening the gate on destruction lets any handler still waiting return before the server and
  // loop are destroyed.
  ~RobustnessTest() override { gate_.Release(); }

  void start(ServerOptions o = {}) {
    // The router is always installed here, so callers pass only the limits and TLS settings under
    // test.
    o.Dispatch = router_.AsDispatcher();
    server_.emplace(loop_.io, std::move(o));
  }
  int port() const { return server_->port(); }

  static std::shared_ptr<crypto::TLSServerConfig> tls() {
    auto cfg = crypto::TLSServerConfig::New({.Cert = MakeCert("a.test")});
    EXPECT_TRUE(cfg.has_value());
    // If the config cannot be built, the failure is recorded and a null config is returned.
    return cfg ? *cfg : nullptr;
  }

  testutil::CommandResult curl(std::vector<std::string> args, const std::string& path) {
    // --path-as-is makes curl send "/items/x/../y" unchanged, so that case reaches the server. -k
    // accepts the test certificate.
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "20", "--path-as-is"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port()) + path);
    return testutil::Run(argv);
  }

  Loop loop_;
  Router router_;
  Gate gate_;
  std::promise<std::string> held_;
  std::optional<TestServer> server_;
};

TEST_F(RobustnessTest, ChunkLinesAndTrailersCannotGrowTheReadBuffer) {
  start({.MaxHeaderBytes = 16 << 10});
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Two heads that never end: a chunk-size line whose extension goes on, and a trailer field after
  // the last chunk whose value goes on. Up to 64 sends of 64 KiB (4 MiB) follow, far past the 16
  // KiB limit, and the loop stops early once the server closes.
  for (const std::string endless : {"5;ext=", "3\r\nabc\r\n0\r\nX-Trailer: "}) {
    SCOPED_TRACE(endless);
    RawClient c(port());
    ASSERT_TRUE(c.Send(head + endless));
    const std::string filler(64 << 10, 'a');
    for (int i = 0; i < 64 && c.Send(filler); ++i) {
    }
    // The server answers 400 rather than buffering the endless line.
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
}

TEST_F(RobustnessTest, TrailersDoNotReachTheHandler) {
  start();
  RawClient c(port());
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\nHost: elsewhere\r\nX-Custom-Thing: t\r\n\r\n");
  std::string out = c.ReadAll();
  // Trailer fields are not merged into the request: Host stays "x" and X-Custom-Thing is empty,
  // while the 3-byte body arrives.
  EXPECT_TRUE(out.ends_with("\r\n\r\nhost=x custom= len=3\n")) << out;
}

TEST_F(RobustnessTest, ManySmallHeaderFieldsCountAgainstTheHeadLimit) {
  start({.MaxHeaderBytes = 64 << 10});
  std::string fields;
  // "a:\r\n" is four bytes, so about 15,000 empty fields make 60 KiB. The whole head stays under
  // the 64 KiB limit by raw size, so the expected 431 means each field is charged more than its
  // own bytes.
  while (fields.size() < (60 << 10)) {
    fields += "a:\r\n";
  }
  RawClient c(port());
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST_F(RobustnessTest, HeadsTrickledSlowerThanTheTimeoutAreCut) {
  start({.ReadHeaderTimeout = 300ms, .TLS = tls()});
  struct Case {
    std::string alpn, first, piece;
  };
  // An HTTP/2 head whose frame announces more bytes than come in time.
  const std::string longHeaders =
      EncodeFrame(kHeaders, kEndHeaders | kEndStream, 1,
                  RequestBlock("GET", "/hello") + HpackLiteral("x", std::string(8000, 'y')));
  // For h2, only the first 40 bytes of an oversized HEADERS frame are sent, and the trickle cannot
  // complete it. For HTTP/1.1, the head just never reaches its blank line.
  const Case cases[] = {
      {"http/1.1", "GET /hello HTTP/1.1\r\n", "X: y\r\n"},
      {"h2", std::string(kPreface) + Settings({}) + longHeaders.substr(0, 40), "yyyyyyyyyy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn);
    RawClient client(port(), {c.alpn});
    ASSERT_TRUE(client.connected());
    auto t0 = std::chrono::steady_clock::now();
    bool open = client.Send(c.first);
    // At 10 bytes every 50 ms, the 8000-byte value would take 40 s. Only the server's 300 ms head
    // timeout can end this loop early, making a send fail once the server has closed.
    while (open && std::chrono::steady_clock::now() - t0 < 5s) {
      std::this_thread::sleep_for(50ms);  // the slow client itself, not synchronisation
      open = client.Send(c.piece);
    }
    EXPECT_FALSE(open);
    // The cut must come well inside the loop's 5 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
}

TEST_F(RobustnessTest, PipelinedRequestsOfAClientThatNeverReadsAreNotBuffered) {
  start();
  RawClient c(port());
  std::string batch;
  for (int i = 0; i < 1000; ++i) {
    // 1000 pipelined requests for /big ask for about 250 MiB of replies.
    batch += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  size_t sent = 0;
  for (;;) {
    pollfd p{c.fd(), POLLOUT, 0};
    // Waits up to 500 ms for room to send. If none appears, the server has stopped taking bytes
    // from this connection.
    if (::poll(&p, 1, 500) != 1) {
      break;  // the server has stopped reading
    }
    ssize_t n = ::send(c.fd(), batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
    // If the server kept reading regardless of unread replies, the sent total would pass this 64
    // MiB bound.
    ASSERT_LT(sent, 64u << 20) << "the server went on reading";
  }
  // A fresh connection must still be answered while the stalled one is open.
  RawClient other(port());
  other.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.ReadAll().ends_with("\r\n\r\nhello\n"));
}

TEST_F(RobustnessTest, HTTP2StreamsWithoutWindowAreLimitedInNumber) {
  start({.TLS = tls()});
  // With an initial window of 0, no stream can be sent DATA, so every admitted stream stays open
  // holding its reply.
  H2Client h(port(), {{kInitialWindowSize, 0}});
  ASSERT_TRUE(h.conn.connected());
  std::string requests;
  // Stream ids 1, 3, …, 599 make 300 requests.
  for (uint32_t id = 1; id < 600; id += 2) {
    requests += EncodeFrame(kHeaders, kEndHeaders | kEndStream, id, RequestBlock("GET", "/big"));
  }
  ASSERT_TRUE(h.Send(requests));
  size_t answered = 0, refused = 0;
  // Each of the 300 streams must end in either a HEADERS reply or a refusal with kRefusedStream.
  // At most 128 may be admitted.
  while (answered + refused < 300) {
    auto f = ReadFrame(h.conn);
    ASSERT_TRUE(f.has_value());
    answered += f->type == kHeaders;
    refused += f->type == kRstStream && errorCode(*f) == kRefusedStream;
    EXPECT_NE(f->type, kData);
  }
  EXPECT_LE(answered, 128u);
  EXPECT_EQ(answered + refused, 300u);
}

TEST_F(RobustnessTest, HTTP2ClientThatNeverReadsIsNoLongerRead) {
  start({.TLS = tls()});
  H2Client h(port());
  ASSERT_TRUE(h.conn.connected());
  // A one-second send timeout makes Send fail instead of blocking once the server stops reading.
  timeval tv{1, 0};
  ::setsockopt(h.conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Requests past the stream limit are refused, and each refusal waits to be
  // sent behind the unread replies.
  size_t sent = 0;
  // Sends batches of 500 requests until 64 MiB have gone out or a send times out.
  for (uint32_t id = 1; sent < (64u << 20); ) {
    std::string batch;
    for (int i = 0; i < 500; ++i, id += 2) {
      batch += EncodeFrame(kHeaders, kEndHeaders | kEndStream, id, RequestBlock("GET", "/big"));
    }
    if (!h.Send(batch)) {
      break;  // the server has stopped reading
    }
    sent += batch.size();
  }
  // Stopping below 64 MiB shows the server stopped reading. A new connection must still be served.
  EXPECT_LT(sent, 64u << 20);
  H2Client other(port());
  EXPECT_EQ(other.Get("/hello"), "hello\n");
}

TEST_F(RobustnessTest, HTTP2ResetStreamsDoNotPileUpHandlerWork) {
  start({.TLS = tls()});
  H2Client h(port());
  ASSERT_TRUE(h.conn.connected());
  // Opens a /slow request, waits until the server has taken it in, then resets it, 600 times. Work
  // for reset streams must not pile up, so at most 128 handlers may ever pass the gate.
  for (int i = 0; i < 600; ++i) {
    uint32_t id = h.nextStream;
    h.nextStream += 2;
    ASSERT_TRUE(h.Send(EncodeFrame(kHeaders, kEndHeaders | kEndStream, id, RequestBlock("GET", "/slow"))));
    ASSERT_TRUE(h.Sync());  // the server has taken the request in
    ASSERT_TRUE(h.Send(EncodeFrame(kRstStream, 0, id, U32(8))));
  }
  ASSERT_TRUE(h.Sync());  // the last reset has arrived too
  gate_.Release();
  // The pool runs its queue in order: once this answers, what was queued has run.
  H2Client other(port());
  // /pool is also Blocking, so it queues behind any leftover work, and its reply means Entered no
  // longer changes.
  EXPECT_EQ(other.Get("/pool"), "pool\n");
  EXPECT_LE(gate_.Entered(), 128);
  // The connection that sent all the resets stays usable.
  EXPECT_EQ(h.Get("/hello"), "hello\n");
}

TEST_F(RobustnessTest, HTTP2ResetLeavesTheRequestOfARunningHandlerAlone) {
  start({.TLS = tls()});
  H2Client h(port());
  ASSERT_TRUE(h.conn.connected());
  const std::string body(100, 'q');
  // HEADERS without END_STREAM, then a 100-byte DATA frame that ends the stream, so the handler
  // gets the whole body.
  ASSERT_TRUE(h.Send(EncodeFrame(kHeaders, kEndHeaders, 1, RequestBlock("POST", "/hold")) +
                     EncodeFrame(kData, kEndStream, 1, body)));
  // Waits until the handler holds its view of the body and is blocked at the gate.
  ASSERT_TRUE(gate_.WaitEntered(1));
  ASSERT_TRUE(h.Send(EncodeFrame(kRstStream, 0, 1, U32(8))));
  ASSERT_TRUE(h.Sync());  // the reset has been dealt with while the handler waits
  gate_.Release();
  auto held = held_.get_future();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  // The copy taken after the reset equals the body that was sent.
  EXPECT_EQ(held.get(), body);
  // Stream 1 has been used, so the next request takes stream 3.
  h.nextStream = 3;
  EXPECT_EQ(h.Get("/hello"), "hello\n");
}

TEST_F(RobustnessTest, HTTP2HeadersHeldByAConnectionAreBounded) {
  start({.TLS = tls(), .MaxHeaderBytes = 64 << 10});
  H2Client h(port());
  ASSERT_TRUE(h.conn.connected());
  // The first field enters the decoder's table (index 62); the rest refer to
  // it, so each stream's head decodes to nearly the limit for a few bytes.
  const std::string value(3000, 'v');
  std::string refs(18, '\xbe');
  std::string requests;
  for (uint32_t id = 1; id < 256; id += 2) {
    // Each stream refers to the 3000-byte field 19 times, so its head decodes to about 57,000
    // bytes, near the 64 KiB limit, from about 20 bytes on the wire.
    std::string block = RequestBlock("POST", "/echo") + (id == 1 ? HpackIndexedLiteral("x-big", value) : "\xbe") + refs;
    // Ids 1 to 255 make 128 streams, each left open waiting for a body.
    requests += EncodeFrame(kHeaders, kEndHeaders, id, block);  // bodies to follow, never sent
  }
  ASSERT_TRUE(h.Send(requests));
  size_t reset = 0;
  // At least 100 of the 128 must be reset. This shows the connection's total of held headers is
  // bounded, not only each stream's.
  while (reset < 100) {
    auto f = ReadFrame(h.conn);
    ASSERT_TRUE(f.has_value()) << "only " << reset << " streams were refused";
    reset += f->type == kRstStream;
  }
  // Finishing the admitted requests frees their share for new ones.
  std::string ends;
  // An empty DATA frame with END_STREAM on every id lets the admitted streams finish.
  for (uint32_t id = 1; id < 256; id += 2) {
    ends += EncodeFrame(kData, kEndStream, id, "");
  }
  h.Send(ends);
  // Ids up to 255 are taken, so the next stream is 257.
  h.nextStream = 257;
  EXPECT_EQ(h.Get("/hello"), "hello\n");
}

TEST_F(RobustnessTest, WildcardsTakeThePercentDecodedSegment) {
  start({.TLS = tls()});
  struct Case {
    std::string path, out;
  };
  // Wildcards receive the decoded segment. "%2F" stays inside one segment as "/", UTF-8 bytes
  // decode, and "/it%65ms" matches "/items". An empty or extra segment gives 404, and ".."
  // redirects to the cleaned path. Each expected string is the body followed by the status code
  // from -w.
  const Case cases[] = {
      {"/items/a%20b", "id=a b\n200"},
      {"/items/a%2Fb", "id=a/b\n200"},
      {"/items/%E2%9C%93", "id=\xE2\x9C\x93\n200"},
      {"/it%65ms/x", "id=x\n200"},
      {"/items/", "404 page not found\n404"},
      {"/items/a/b", "404 page not found\n404"},
      {"/items/x/../y", "<a href=\"/items/y\">Moved Permanently</a>.\n\n301"},
  };
  // Every case runs over both HTTP/1.1 and HTTP/2, so both protocols must decode targets the same
  // way.
  for (const std::string flag : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(flag + " " + c.path);
      auto r = curl({flag, "-w", "%{http_code}"}, c.path);
      EXPECT_EQ(r.out, c.out);
    }
    SCOPED_TRACE(flag);
    // An invalid escape in the path is answered with 400.
    auto r = curl({flag, "-w", "%{http_code}"}, "/items/%zz");
    EXPECT_TRUE(r.out.ends_with("400")) << r.out;
    r = curl({flag, "-I"}, "/items/a%20b");
    // HEAD reports the length of the GET body: "id=a b\n" is 7 bytes.
    EXPECT_TRUE(Contains(ToLower(r.out), "content-length: 7\r\n")) << r.out;
    r = curl({flag, "-i", "-X", "DELETE"}, "/items/a");
    // DELETE on a GET-only route gives 405, listing GET and HEAD.
    EXPECT_TRUE(Contains(ToLower(r.out), "allow: get, head\r\n")) << r.out;
  }
}

}  // namespace
}  // namespace tindrel::http
