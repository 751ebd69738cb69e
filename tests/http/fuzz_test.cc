// Randomised abuse of the HTTP server over loopback: malformed HTTP/1.1 heads,
// chunked bodies, methods, targets and escapes, and malformed HTTP/2 frame
// sequences after the preface. The cases come from a fixed seed, so a failure
// repeats. After every batch a well-formed request must still be answered, and
// at the end no connection may be left open.
//
// TINDREL_HTTP_FUZZ_CASES (default 2000) and TINDREL_HTTP_FUZZ_SEED set the
// run; long runs are for by hand, `make test` keeps to a few seconds.

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "crypto/tls.h"
#include "fixture.h"

namespace tindrel::http {
namespace {

using namespace std::chrono_literals;
using namespace httptest;

// Unset or empty gives fallback; text that is not a decimal number parses as 0, as strtoull does.
size_t envSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Every draw comes from one mt19937_64 seeded once, so a given seed replays the same cases in the
// same order.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Uniform over [0, n-1]; n of 0 returns 0 instead of building an empty range.
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  // Taking the array by reference makes N its length, so the index is always in range.
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }
  std::string Bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) {
      c = static_cast<char>(Below(256));
    }
    return out;
  }
  // Two of the 24 characters are not hex digits, so about one draw in twelve yields an invalid
  // percent escape.
  std::string Hex() { return std::string(1, "0123456789abcdefABCDEFxz"[Below(24)]); }

  // A few random edits: flipped bits, inserted delimiters, cut or repeated pieces.
  std::string Mutate(std::string s) {
    static const char kSpecial[] = {'\r', '\n', '\0', ':', ' ', '%', '/', ';', '\t', '\x7f'};
    // One to six edits; at can equal s.size(), where a flip does nothing, an insert appends and a
    // resize keeps everything.
    for (size_t n = 1 + Below(6); n > 0; --n) {
      size_t at = Below(s.size() + 1);
      switch (Below(5)) {
        case 0:
          if (at < s.size()) {
            s[at] = static_cast<char>(s[at] ^ (1 << Below(8)));
          }
          break;
        case 1:
          s.insert(at, 1, Pick(kSpecial));
          break;
        case 2:
          // erase and substr clamp a count past the end to the tail.
          s.erase(at, Below(16));
          break;
        case 3:
          s.insert(at, s.substr(at, Below(64)));
          break;
        default:
          // Below(5) yields 0 to 4, so this truncation is the fifth edit kind.
          s.resize(at);
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

std::string randomTarget(Gen& g) {
  static const char* const kTargets[] = {
      "/hello", "/items/a%20b", "/items/%zz", "/items/%", "/items/%2", "/%00", "*", "http://h/hello",
      "https://h", "//a/../b", "/a/./b/../../..", "/items/", "/items/%2F%2e%2E", "hello", "",
      "/\x80\xff", "/items/{id}", "/hello?x=%zz&&=&a=b;c", "/hello#frag"};
  std::string t = g.Pick(kTargets);
  for (size_t n = g.Below(4); n > 0; --n) {
    t += g.Chance(50) ? "%" + g.Hex() + g.Hex() : "/" + g.Bytes(g.Below(4));
  }
  // About one target in 33 is padded by up to 19999 bytes.
  if (g.Chance(3)) {
    t += std::string(g.Below(20000), 'p');
  }
  return t;
}

// A well-formed request that reaches a handler, to start from.
std::string validHTTP1(Gen& g) {
  // Bodies match their framing: a=b%20c is 7 bytes, and the chunked body sends 5 bytes, then 0x40
  // = 64 bytes, then a zero chunk with a trailer.
  static const std::string kRequests[] = {
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /items/a%20b?q=1 HTTP/1.1\r\nHost: x\r\nCookie: c=d\r\n\r\n",
      "GET /hello HTTP/1.0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\na=b%20c",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;e=1\r\nhello\r\n40\r\n" + std::string(64, 'z') + "\r\n0\r\nT: v\r\n\r\n",
      "GET /static/a/b HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dTpw\r\n\r\n",
  };
  return g.Pick(kRequests);
}

std::string randomHTTP1(Gen& g) {
  // Half the cases start from a valid request, 60% of those mutated and 20% with a second one
  // pipelined behind; the rest are assembled from the tables below.
  if (g.Chance(50)) {
    std::string r = validHTTP1(g);
    if (g.Chance(60)) {
      r = g.Mutate(std::move(r));
    }
    if (g.Chance(20)) {
      r += validHTTP1(g);
    }
    return r;
  }
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS",
                                         "CONNECT", "TRACE", "PRI", "G\x01T", "get", "",
                                         "A-VERY-LONG-METHOD-NAME-THAT-NOBODY-USES"};
  static const char* const kVersions[] = {"HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/9.9", "HTTP/1.1x",
                                          "", "http/1.1", "HTTP/1"};
  static const char* const kHeaders[] = {
      "Host: x",
      "Host: x\r\nHost: y",
      "Content-Length: 5",
      "Content-Length: 0",
      "Content-Length: -1",
      "Content-Length: 99999999999999999999999",
      "Content-Length: 1, 1",
      "Content-Length: 3\r\nContent-Length: 4",
      "Transfer-Encoding: chunked",
      "Transfer-Encoding: gzip, chunked",
      "Transfer-Encoding: chunked, identity",
      "Transfer-Encoding: chunked\r\nContent-Length: 3",
      "Connection: close",
      "Connection: keep-alive, upgrade",
      "Expect: 100-continue",
      "Cookie: a=b; c=\"d\"; ;;=",
      "Authorization: Basic !!!",
      "X-Folded: a\r\n b",
      "Bad Name: x",
      ": empty",
      "X-Custom-Thing: \x01\x7f\xff",
  };
  std::string r = std::string(g.Pick(kMethods)) + " " + randomTarget(g) + " " + (g.Chance(70) ? "HTTP/1.1" : g.Pick(kVersions)) + "\r\n";
  if (g.Chance(80)) {
    r += "Host: x\r\n";
  }
  // Header lines are drawn with repetition, so conflicting pairs such as two Content-Length lines
  // can appear.
  for (size_t n = g.Below(6); n > 0; --n) {
    r += std::string(g.Pick(kHeaders)) + "\r\n";
  }
  // X-Big can reach 39999 bytes, beyond the 32768-byte MaxHeaderBytes both tests set.
  if (g.Chance(5)) {
    r += "X-Big: " + std::string(g.Below(40000), 'h') + "\r\n";
  }
  r += "\r\n";
  switch (g.Below(4)) {
    case 0:
      r += g.Bytes(g.Below(16));
      break;
    case 1:  // chunked, more or less
      for (size_t n = g.Below(4); n > 0; --n) {
        size_t len = g.Below(20);
        char size[16];
        // Sizes are lowercase hex, so a 19-byte chunk is announced as 13.
        std::snprintf(size, sizeof size, "%zx", len);
        r += std::string(size) + (g.Chance(20) ? ";ext=\"v\"" : "") + "\r\n" + g.Bytes(len) + "\r\n";
      }
      if (g.Chance(30)) {
        r += g.Hex() + g.Hex() + g.Hex() + "\r\n";
      }
      // Leaving out the zero chunk 20% of the time gives bodies that never finish.
      r += g.Chance(80) ? "0\r\n" : "";
      r += g.Chance(30) ? "Trailer-Field: v\r\n" : "";
      r += "\r\n";
      break;
    default:
      break;
  }
  if (g.Chance(30)) {
    r = g.Mutate(std::move(r));
  }
  if (g.Chance(15)) {
    r += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";  // pipelined behind the odd one
  }
  return r;
}

std::string randomHeaderBlock(Gen& g) {
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "CONNECT", "OPTIONS", "G T", ""};
  std::string block;
  if (g.Chance(90)) {
    block = RequestBlock(g.Pick(kMethods), randomTarget(g));
  }
  static const char* const kNames[] = {"connection", "te",    "Upper-Case", ":path", ":status",
                                       "content-length", "cookie", "host",  "x y", "",
                                       "transfer-encoding", ":protocol"};
  for (size_t n = g.Below(4); n > 0; --n) {
    std::string value = g.Chance(80) ? std::string(g.Below(10), 'v') : g.Bytes(g.Below(10));
    if (g.Chance(3)) {
      value = std::string(g.Below(70000), 'w');
    }
    block += g.Chance(30) ? HpackIndexedLiteral(g.Pick(kNames), value) : HpackLiteral(g.Pick(kNames), value);
  }
  if (g.Chance(10)) {
    // A lone byte with the top bit set is an indexed field reference with index 0 to 127.
    block += g.Chance(50) ? std::string(1, static_cast<char>(0x80 | g.Below(128))) : g.Bytes(g.Below(8));
  }
  if (g.Chance(5)) {
    block += HpackInt(g.Below(1 << 20), 5, 0x20);  // dynamic table size update, anywhere
  }
  return block;
}

std::string randomFrame(Gen& g, uint32_t& nextStream) {
  static const uint32_t kOddStreams[] = {0, 2, 0x7fffffff};
  // Most frames use the next stream the generator would open; the rest use stream 0, the even
  // stream 2 or the largest 31-bit id.
  uint32_t stream = g.Chance(80) ? nextStream : g.Pick(kOddStreams);
  uint8_t flags = static_cast<uint8_t>(g.Chance(70) ? (g.Chance(50) ? kEndHeaders | kEndStream : kEndHeaders)
                                                    : g.Below(256));
  // Twelve branches, so HEADERS (cases 0 to 2) comes a quarter of the time and each other case one
  // time in twelve.
  switch (g.Below(12)) {
    case 0:
    case 1:
    case 2: {
      std::string block = randomHeaderBlock(g);
      // The stream counts as opened only 80% of the time, so a later HEADERS may reuse an id.
      if (g.Chance(80)) {
        nextStream += 2;
      }
      if (g.Chance(15) && block.size() > 2) {  // split over CONTINUATION
        // cut can be 0, leaving an empty HEADERS fragment; END_HEADERS is cleared on HEADERS and
        // set on the CONTINUATION only 80% of the time.
        size_t cut = g.Below(block.size());
        return EncodeFrame(kHeaders, flags & ~kEndHeaders, stream, block.substr(0, cut)) +
               EncodeFrame(kContinuation, g.Chance(80) ? kEndHeaders : 0, stream, block.substr(cut));
      }
      if ((flags & 0x8) != 0) {  // PADDED: a pad length, sometimes past the end
        block = std::string(1, static_cast<char>(g.Below(256))) + block;
      }
      return EncodeFrame(kHeaders, flags, stream, block);
    }
    case 3:
      // When the drawn stream is the unopened next one, DATA goes to the stream opened last: with
      // nextStream 5 it lands on 3, while with nextStream 1 it stays on 1.
      return EncodeFrame(kData, g.Chance(50) ? kEndStream : static_cast<uint8_t>(g.Below(256)),
                         stream == nextStream && nextStream > 1 ? nextStream - 2 : stream,
                         g.Bytes(g.Chance(5) ? 70000 : g.Below(100)));
    case 4: {
      std::vector<std::pair<uint16_t, uint32_t>> params;
      for (size_t n = g.Below(4); n > 0; --n) {
        // Values sit on the 16384 mark and the 24-, 31- and 32-bit limits.
        static const uint32_t kValues[] = {0, 1, 16384, 16777215, 16777216, 0x7fffffff, 0x80000000, 0xffffffff};
        params.emplace_back(static_cast<uint16_t>(g.Below(10)), g.Pick(kValues));
      }
      std::string f = Settings(params);
      if (g.Chance(20)) {
        // Re-frames the same parameters (substr(9) drops the old header) with ACK or stream 1
        // possibly set and up to five extra bytes, so the length need not be a multiple of 6.
        f = EncodeFrame(kSettings, static_cast<uint8_t>(g.Below(2)), static_cast<uint32_t>(g.Below(2)),
                        f.substr(9) + g.Bytes(g.Below(6)));
      }
      return f;
    }
    case 5:
      // The 5-byte form makes the stream depend on itself.
      return EncodeFrame(kPriority, 0, stream, g.Chance(20) ? U32(stream) + "\x10" : g.Bytes(g.Below(7)));
    case 6:
      return EncodeFrame(kRstStream, 0, stream, g.Chance(90) ? U32(static_cast<uint32_t>(g.Below(14))) : g.Bytes(g.Below(6)));
    case 7:
      return EncodeFrame(kPing, static_cast<uint8_t>(g.Below(2)), g.Chance(90) ? 0 : stream, g.Bytes(g.Chance(90) ? 8 : g.Below(12)));
    case 8:
      return EncodeFrame(kGoaway, 0, 0, U32(stream) + U32(static_cast<uint32_t>(g.Below(14))) + g.Bytes(g.Below(8)));
    case 9: {
      // Includes a zero increment and one with the reserved top bit set.
      static const uint32_t kIncrements[] = {0, 1, 65535, 0x7fffffff, 0x80000000};
      return EncodeFrame(kWindowUpdate, 0, g.Chance(50) ? 0 : stream, g.Chance(90) ? U32(g.Pick(kIncrements)) : g.Bytes(g.Below(6)));
    }
    case 10:
      return EncodeFrame(static_cast<uint8_t>(g.Chance(50) ? kContinuation : kPushPromise), flags, stream,
                         randomHeaderBlock(g));
    default: {
      // An unknown type, or a length that does not match what follows.
      std::string f = EncodeFrame(static_cast<uint8_t>(10 + g.Below(246)), flags, stream, g.Bytes(g.Below(30)));
      if (g.Chance(30)) {
        // Overwriting the top length byte usually declares far more than follows, so the frame can
        // swallow the rest of the case.
        f[0] = static_cast<char>(g.Below(256));
      }
      return f;
    }
  }
}

// A frame sequence that a careless but not hostile client might send: good
// requests with odd but legal frames between them.
std::string plausibleHTTP2(Gen& g) {
  static const char* const kPaths[] = {"/hello", "/items/a%20b", "/block", "/echo", "/static/x",
                                       "/missing", "/items/%zz", "/hello?a=%zz"};
  std::string out = std::string(kPreface) + Settings({{4, static_cast<uint32_t>(g.Below(1 << 20))}});
  uint32_t id = 1;
  // One to six requests on streams 1, 3, 5 and on, at most 11.
  for (size_t n = 1 + g.Below(6); n > 0; --n, id += 2) {
    bool post = g.Chance(30);
    std::string block = RequestBlock(post ? "POST" : "GET", g.Pick(kPaths));
    if (g.Chance(30)) {
      block += HpackLiteral("cookie", "c=d") + HpackLiteral("content-type", "application/x-www-form-urlencoded");
    }
    // A POST leaves the stream open for the two DATA frames below, the second of which ends it.
    out += EncodeFrame(kHeaders, post ? kEndHeaders : kEndHeaders | kEndStream, id, block);
    if (g.Chance(20)) {
      out += EncodeFrame(kWindowUpdate, 0, g.Chance(50) ? 0 : id, U32(1 + static_cast<uint32_t>(g.Below(1 << 16))));
    }
    if (g.Chance(10)) {
      // Priority for the next stream before it is opened, depending on the current one.
      out += EncodeFrame(kPriority, 0, id + 2, U32(id) + "\x10");
    }
    if (post) {
      out += EncodeFrame(kData, 0, id, "a=b");
      out += EncodeFrame(kData, kEndStream, id, g.Bytes(g.Below(200)));
    }
    if (g.Chance(10)) {
      out += EncodeFrame(kRstStream, 0, id, U32(8));
    }
  }
  return out;
}

std::string hostileHTTP2(Gen& g) {
  std::string out(kPreface);
  if (g.Chance(3)) {
    out = g.Mutate(std::move(out));
  }
  if (g.Chance(90)) {
    out += Settings({});
  }
  uint32_t nextStream = 1;
  for (size_t n = 1 + g.Below(10); n > 0; --n) {
    out += randomFrame(g, nextStream);
  }
  // keep ranges from kPreface.size() to out.size(), so the first keep bytes go out unchanged and
  // only the rest is mutated.
  if (g.Chance(10) && out.size() > kPreface.size()) {  // (the preface may have shrunk)
    size_t keep = kPreface.size() + g.Below(out.size() - kPreface.size() + 1);
    out = out.substr(0, keep) + g.Mutate(out.substr(keep));
  }
  return out;
}

// Routes cover plain text, path values, a form, cookie and basic-auth echo with a 64-byte body
// limit, a route registered as Blocking and a prefix redirect.
class FuzzTest : public ::testing::Test {
 protected:
  FuzzTest() {
    router_.Handle("GET /hello", [](Request&) { return Response::Text(200, "hello\n"); });
    router_.Handle("GET /items/{id}", [](Request& r) {
      return Response::Text(200, "id=" + r.PathValue("id") + " host=" + r.Host + "\n");
    });
    router_.Handle(
        "POST /echo",
        [](Request& r) {
          return Response::Text(200, r.Body + r.FormValue("a") + r.Cookie("c").value_or("") +
                                         (r.BasicAuth() ? "auth" : ""));
        },
        {.BodyLimit = 64});
    router_.Handle("GET /block", [](Request&) { return Response::Text(200, "block\n"); }, {.Blocking = true});
    router_.Handle("/static/", [](Request& r) { return Response::Redirect(r, "../hello", 302); });
  }

  // Waits (boundedly) until the server has let go of every connection.
  bool allClosed(Server& s) {
    auto until = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms for up to 10 s, then reports the final count.
    while (s.ActiveConnections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return s.ActiveConnections() == 0;
  }

  // Declared before router_, so destroyed after it; a TestServer made in a test body is destroyed
  // before both, while the loop threads still run, as its destructor's wait needs.
  Loop loop_;
  Router router_;
};

// Sends one case, says no more, and reads until the server closes.
std::string exchange(int port, const std::string& bytes, std::vector<std::string> alpn = {}) {
  RawClient c(port, std::move(alpn), 5s);
  if (!c.connected()) {
    // This text does not start with HTTP/1.1, so a failed connect in the HTTP/1.1 test is reported
    // as a failing case.
    return "not connected";
  }
  // The send result is ignored: the server may close midway, and only the reply read afterwards is
  // checked.
  c.Send(bytes);
  c.CloseWrite();
  return c.ReadAll();
}

// Sends the frames and a PING after them, and reads until the answer to a
// second PING sent once the first is answered (acknowledgements overtake
// replies), or the end of the connection: unlike a half-close, this lets the
// replies out.
std::string exchangeH2(int port, const std::string& bytes) {
  RawClient c(port, {"h2"}, 5s);
  if (!c.connected()) {
    return {};
  }
  c.Send(bytes + EncodeFrame(kPing, 0, 0, "fuzzping"));
  std::string in;
  while (auto f = ReadFrame(c)) {
    // Matched on payload alone; the first PING's return triggers the second, and frames keep being
    // collected until that one returns or the connection ends.
    if (f->type == kPing && f->payload == "fuzzping") {
      c.Send(EncodeFrame(kPing, 0, 0, "fuzzdone"));
    } else if (f->type == kPing && f->payload == "fuzzdone") {
      break;
    }
    in += EncodeFrame(f->type, f->flags, f->stream, f->payload);
  }
  return in;
}

// Whether the server's bytes hold a HEADERS frame, the head of a reply.
bool hasReplyHead(std::string_view in) {
  // Walks frames by their 24-bit length; the min stops a truncated last frame from running past
  // the end. Any stream's HEADERS counts.
  while (in.size() >= 9) {
    size_t len = static_cast<uint8_t>(in[0]) << 16 | static_cast<uint8_t>(in[1]) << 8 |
                 static_cast<uint8_t>(in[2]);
    if (in[3] == kHeaders) {
      return true;
    }
    in.remove_prefix(std::min(in.size(), 9 + len));
  }
  return false;
}

TEST_F(FuzzTest, MalformedHTTP11NeverStopsTheServer) {
  TestServer srv(loop_.io, {.Dispatch = router_.AsDispatcher(), .MaxHeaderBytes = 32 << 10});
  Gen g(envSize("TINDREL_HTTP_FUZZ_SEED", 1));
  size_t cases = envSize("TINDREL_HTTP_FUZZ_CASES", 2000);
  size_t answered = 0;  // cases that reached a handler: the generator is not all noise
  for (size_t i = 0; i < cases; ++i) {
    std::string request = randomHTTP1(g);
    std::string reply = exchange(srv.port(), request);
    // An empty reply is allowed, since the server may just close; any bytes that come back must
    // begin with an HTTP/1.1 status line.
    if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) {
      ADD_FAILURE() << "case " << i << " got " << reply.substr(0, 80);
    }
    answered += reply.starts_with("HTTP/1.1 200 ");

    // After every 100th case (i = 99, 199, ...) and the last, a fresh connection must still get
    // the hello body.
    if (i % 100 == 99 || i + 1 == cases) {
      std::string probe = exchange(srv.port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(probe.ends_with("\r\n\r\nhello\n")) << "after case " << i << ": " << probe;
    }
  }
  // With the default 2000 cases, more than 200 must have been answered with 200.
  EXPECT_GT(answered, cases / 10);
  EXPECT_TRUE(allClosed(srv.server()));
}

TEST_F(FuzzTest, MalformedHTTP2FramesNeverStopTheServer) {
  // The certificate name a.test matches the :authority that RequestBlock sends.
  auto tls = crypto::TLSServerConfig::New({.Cert = MakeCert("a.test")});
  ASSERT_TRUE(tls.has_value());
  TestServer srv(loop_.io,
                 {.Dispatch = router_.AsDispatcher(), .TLS = *tls, .MaxHeaderBytes = 32 << 10});
  // Adding one keeps this sequence apart from the HTTP/1.1 test's under the same seed.
  Gen g(envSize("TINDREL_HTTP_FUZZ_SEED", 1) + 1);
  // A fifth as many cases, 400 by default.
  size_t cases = envSize("TINDREL_HTTP_FUZZ_CASES", 2000) / 5;
  size_t answered = 0;
  for (size_t i = 0; i < cases; ++i) {
    // Half are plausible sequences whose replies are counted, half hostile ones sent with a
    // half-close and not checked.
    if (g.Chance(50)) {
      answered += hasReplyHead(exchangeH2(srv.port(), plausibleHTTP2(g)));
    } else {
      exchange(srv.port(), hostileHTTP2(g), {"h2"});
    }
    // Every 25 cases a new connection must serve /hello on stream 1 and /block on stream 3.
    if (i % 25 == 24 || i + 1 == cases) {
      H2Client h(srv.port());
      ASSERT_EQ(h.Get("/hello"), "hello\n") << "after case " << i;
      ASSERT_EQ(h.Get("/block"), "block\n") << "after case " << i;
    }
  }
  // With 400 cases, more than 40 plausible ones must have drawn a HEADERS frame.
  EXPECT_GT(answered, cases / 10);
  EXPECT_TRUE(allClosed(srv.server()));
}

}  // namespace
}  // namespace tindrel::http
