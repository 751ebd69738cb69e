/*
 * Implements the blocking loopback clients, a server on an ephemeral port, and the HTTP/2 and
 * HPACK byte builders. RawClient owns one socket and, when given ALPN names, an OpenSSL context
 * and session over it; each read and write goes through SSL when a session exists and through the
 * plain socket otherwise. ReadFrame sits on ReadExactly, and H2Client combines it with EncodeFrame
 * and RequestBlock to speak HTTP/2 by hand, parking frames it is not waiting for in seen. HPACK
 * strings are never Huffman-coded.
 */
#include "fixture.h"

#include <netinet/tcp.h>

#include <csignal>

namespace tindrel::http::httptest {

// Nothing is thrown: a failed connect or handshake only leaves connected_ false, and the
// destructor still closes the socket.
RawClient::RawClient(int port, std::vector<std::string> alpn, std::chrono::milliseconds recvTimeout)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a closed peer must fail, not kill the test
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive time-out makes a blocked recv or SSL_read give up, so reads end empty instead of
  // hanging; 1500 ms becomes tv {1, 500000}.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(recvTimeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return;
  }
  if (alpn.empty()) {
    connected_ = true;
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  // ALPN wire format puts a one-byte length before each name, so {"h2"} becomes the three bytes
  // 0x02 'h' '2'.
  std::string wire;
  for (const auto& p : alpn) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  connected_ = SSL_connect(ssl_) == 1;
}

RawClient::~RawClient() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
  }
  ::close(fd_);
}

std::string RawClient::alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  if (ssl_ != nullptr) {
    SSL_get0_alpn_selected(ssl_, &p, &n);
  }
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

// Loops because either path may take only part of the buffer; SSL_write takes an int length, so
// each call is capped at 1 << 20 bytes.
bool RawClient::Send(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = 0;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_, s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 20)));
    } else {
      n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) {
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The read side stays open, so the server's reply can still be read after this.
void RawClient::CloseWrite() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
  }
  ::shutdown(fd_, SHUT_WR);
}

// Reads once into n bytes and trims to what arrived; end of stream, reset and time-out all
// collapse to an empty string, so callers cannot tell them apart.
std::string RawClient::Recv(size_t n) {
  std::string out(n, '\0');
  ssize_t got = ssl_ != nullptr ? SSL_read(ssl_, out.data(), static_cast<int>(n))
                                : ::recv(fd_, out.data(), n, 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

std::string RawClient::ReadAll() {
  std::string out;
  for (;;) {
    std::string part = Recv();
    if (part.empty()) {
      return out;
    }
    out += part;
  }
}

// Asks only for the bytes still missing, so it never consumes past n, which lets ReadFrame take a
// header and then exactly its payload; partial data is dropped when the stream ends early.
std::optional<std::string> RawClient::ReadExactly(size_t n) {
  std::string out;
  while (out.size() < n) {
    std::string part = Recv(n - out.size());
    if (part.empty()) {
      return std::nullopt;
    }
    out += part;
  }
  return out;
}

TestServer::TestServer(asio::io_context& io, ServerOptions opts) : server_(io, std::move(opts)) {
  net::Acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  // served_ receives Serve's Error from this handler, and the destructor waits for it, so the
  // captured this is still alive when the handler runs.
  asio::co_spawn(io, server_.Serve(std::move(acceptor)),
                 [this](std::exception_ptr, Error err) { served_.set_value(err); });
}

// Blocks until Serve finishes; the promise is set from a handler on io, so a thread must still be
// running the io_context here.
TestServer::~TestServer() {
  server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  served_.get_future().wait();
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The 9-byte header holds the low 24 bits of the payload size, type, flags and a 31-bit stream id
// with the top bit cleared; a 5-byte payload on stream 3 starts 00 00 05, type, flags, 00 00 00
// 03.
std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  size_t n = payload.size();
  std::string out = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type), static_cast<char>(flags)};
  out += U32(stream & 0x7fffffff);
  out += payload;
  return out;
}

std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& params) {
  std::string payload;
  for (auto [id, value] : params) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    payload += U32(value);
  }
  return EncodeFrame(kSettings, 0, 0, payload);
}

// Bytes are widened through uint8_t so values of 0x80 and above do not sign-extend; 00 00 08 06 01
// 00 00 00 00 reads as an 8-byte type-6 frame, flags 0x1, stream 0.
std::optional<Frame> ReadFrame(RawClient& c) {
  auto head = c.ReadExactly(9);
  if (!head) {
    return std::nullopt;
  }
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>((*head)[i])); };
  Frame f;
  size_t len = b(0) << 16 | b(1) << 8 | b(2);
  f.type = static_cast<uint8_t>(b(3));
  f.flags = static_cast<uint8_t>(b(4));
  f.stream = (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffff;
  if (len > 0) {
    auto payload = c.ReadExactly(len);
    if (!payload) {
      return std::nullopt;
    }
    f.payload = std::move(*payload);
  }
  return f;
}

H2Client::H2Client(int port, const std::vector<std::pair<uint16_t, uint32_t>>& settings)
    : conn(port, {"h2"}) {
  if (conn.connected()) {
    conn.Send(std::string(kPreface) + Settings(settings));
  }
}

bool H2Client::Sync() {
  // A zero word plus a per-client counter makes an 8-byte payload unique to this call, so only its
  // own ACK ends the loop.
  std::string data = U32(0) + U32(++pings_);
  if (!conn.Send(EncodeFrame(kPing, 0, 0, data))) {
    return false;
  }
  for (;;) {
    auto f = ReadFrame(conn);
    if (!f) {
      return false;
    }
    if (f->type == kPing && (f->flags & kAck) != 0 && f->payload == data) {
      return true;
    }
    seen.push_back(std::move(*f));
  }
}

std::optional<std::string> H2Client::Get(std::string_view path) {
  uint32_t id = nextStream;
  nextStream += 2;
  if (!conn.Send(EncodeFrame(kHeaders, kEndHeaders | kEndStream, id, RequestBlock("GET", path)))) {
    return std::nullopt;
  }
  std::string body;
  for (;;) {
    auto f = ReadFrame(conn);
    if (!f) {
      return std::nullopt;
    }
    if (f->stream == id && f->type == kData) {
      body += f->payload;
    }
    // A HEADERS frame with END_STREAM and no DATA before it returns an empty body.
    if (f->stream == id && (f->type == kData || f->type == kHeaders) && (f->flags & kEndStream)) {
      return body;
    }
    if ((f->stream == id && f->type == kRstStream) || f->type == kGoaway) {
      return std::nullopt;
    }
    // Non-final frames of this stream, DATA included even though it is also in body, are kept in
    // seen with those of other streams.
    seen.push_back(std::move(*f));
  }
}

// Values below the prefix maximum fit in one byte; otherwise the prefix is all ones and the rest
// follows in 7-bit groups, low first, high bit meaning more. 1337 with 5 bits: max 31, remainder
// 1306, emit 0x9a (0x80|26), then 1306 >> 7 = 10, emit 0x0a. A value equal to max still takes this
// path, ending in a zero byte.
std::string HpackInt(uint64_t value, int prefixBits, uint8_t flags) {
  uint64_t max = (1u << prefixBits) - 1;
  std::string out;
  if (value < max) {
    out.push_back(static_cast<char>(flags | value));
    return out;
  }
  out.push_back(static_cast<char>(flags | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string HpackString(std::string_view s) { return HpackInt(s.size(), 7, 0) + std::string(s); }

// With an index, name is ignored and the 4-bit prefix refers to the table entry; index 0 sends a
// zero byte, then name and value as strings.
std::string HpackLiteral(std::string_view name, std::string_view value, size_t nameIndex) {
  if (nameIndex > 0) {
    return HpackInt(nameIndex, 4, 0) + HpackString(value);
  }
  return std::string(1, '\0') + HpackString(name) + HpackString(value);
}

std::string HpackIndexedLiteral(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + HpackString(name) + HpackString(value);
}

std::string RequestBlock(std::string_view method, std::string_view path) {
  // Static table: 1 :authority, 2 :method GET, 3 :method POST, 4 :path, 7 :scheme https.
  std::string out;
  if (method == "GET") {
    out += '\x82';
  } else if (method == "POST") {
    out += '\x83';
  } else {
    // Other methods go as a literal value under the :method name at index 2.
    out += HpackLiteral("", method, 2);
  }
  out += '\x87';
  out += HpackLiteral("", path, 4);
  out += HpackLiteral("", "a.test", 1);
  return out;
}

}  // namespace tindrel::http::httptest
