#pragma once
// Test helpers for the HTTP server: an io_context with two threads, throwaway
// certificates, and blocking loopback clients (clear text and TLS) that can send
// any bytes at all, plus a few HTTP/2 frame and HPACK builders for them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/cert.h"
#include "http/server.h"

namespace tindrel::http::httptest {

namespace asio = net::asio;

// An io_context run by two threads, as the server runs it.
// Holds handlers until the test lets them go, counting them.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  }
  bool WaitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io.run(); });
    }
  }
  ~Loop() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline crypto::Certificate MakeCert(const std::string& cn) {
  auto now = std::chrono::system_clock::now();
  auto pem = crypto::GenerateSelfSigned({cn, 7, now - std::chrono::hours(1),
                                         now + std::chrono::hours(24)});
  if (!pem) {
    return {};
  }
  auto cert = crypto::X509KeyPair(pem->CertPEM, pem->KeyPEM);
  return cert ? *cert : crypto::Certificate{};
}

// A server on a loopback port of its own, shut down (within two seconds) on destruction.
class TestServer {
 public:
  TestServer(asio::io_context& io, ServerOptions opts);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  Server& server() { return server_; }
  int port() const { return port_; }

 private:
  Server server_;
  int port_ = 0;
  std::promise<Error> served_;
};

inline bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A blocking loopback client that sends whatever it is given, over clear text
// or, with an ALPN list, over TLS (certificates are not checked).
class RawClient {
 public:
  explicit RawClient(int port, std::vector<std::string> alpn = {},
                     std::chrono::milliseconds recvTimeout = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connected and, over TLS, handshaken.
  bool connected() const { return connected_; }
  std::string alpn() const;
  // False once the server has closed or reset the connection.
  bool Send(std::string_view s);
  // No more bytes from this side (TLS close_notify, then FIN).
  void CloseWrite();
  // Up to n bytes; empty at end of stream, on error or after the receive time-out.
  std::string Recv(size_t n = 16384);
  // Everything until the server closes (or the receive time-out passes).
  std::string ReadAll();
  // Exactly n bytes, or nullopt.
  std::optional<std::string> ReadExactly(size_t n);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// HTTP/2 frames, as RFC 9113 lays them out.
enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
inline constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& params);
std::string U32(uint32_t v);
// Reads one frame; nullopt when the connection ends first.
std::optional<Frame> ReadFrame(RawClient& c);

// An HTTP/2 client that writes frames by hand: the preface and a SETTINGS
// frame go out at once.
class H2Client {
 public:
  explicit H2Client(int port, const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});
  bool Send(std::string_view bytes) { return conn.Send(bytes); }
  // Sends a PING and reads up to its ACK, keeping the frames before it in `seen`;
  // false when the connection ends first.
  bool Sync();
  // A GET of path on the next stream; the reply's body, or nullopt when the
  // stream or the connection ends without one.
  std::optional<std::string> Get(std::string_view path);

  RawClient conn;
  std::vector<Frame> seen;
  uint32_t nextStream = 1;

 private:
  uint32_t pings_ = 0;
};

// HPACK pieces. An integer with an n-bit prefix whose upper bits are `flags`.
std::string HpackInt(uint64_t value, int prefixBits, uint8_t flags);
std::string HpackString(std::string_view s);
// A literal field that is not indexed; nameIndex 0 sends the name as text.
std::string HpackLiteral(std::string_view name, std::string_view value, size_t nameIndex = 0);
// A literal field the decoder adds to its dynamic table.
std::string HpackIndexedLiteral(std::string_view name, std::string_view value);
// The request pseudo-header fields for method and path over https.
std::string RequestBlock(std::string_view method, std::string_view path);

}  // namespace tindrel::http::httptest
