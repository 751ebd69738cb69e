#pragma once
// TLS server configurations: one OpenSSL context each, TLS 1.2 at least, an ALPN
// preference list and either a fixed certificate or a per-handshake chooser.
// The HTTP server and the TLS echo make their connections from it; the context
// is immutable after New, so any thread may make connections at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/cert.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tindrel::crypto {

// Chooses the certificate for one handshake from the client's server name (empty
// when it sent none). Called on I/O threads, several at once; an error fails the
// handshake.
using CertificateChooser = std::function<Result<Certificate>(std::string_view serverName)>;

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

struct TLSServerSettings {
  std::optional<Certificate> Cert{};    // served when GetCertificate is empty
  CertificateChooser GetCertificate{};  // wins over Cert
  // Server preference order. A client that offers protocols of which none is
  // listed is refused, except one offering "http/1.1" to a list with "h2": it
  // then proceeds without ALPN. An empty list ignores the client's offer.
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
  uint16_t MinVersion = kVersionTLS12;
};

// What one connection negotiated.
struct TLSConnectionState {
  uint16_t Version = 0;     // 0x0303, 0x0304
  std::string CipherSuite;  // IANA name, "TLS_AES_128_GCM_SHA256"
  std::string ServerName;   // empty when the client sent none
  std::string ALPN;         // empty when none was negotiated
  bool Resumed = false;
};

class TLSServerConfig {
 public:
  // Fails when there is neither a certificate nor a chooser, or OpenSSL refuses
  // the settings. Sessions resume through tickets (no server-side cache).
  static Result<std::shared_ptr<TLSServerConfig>> New(TLSServerSettings settings);
  ~TLSServerConfig();
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

  const TLSServerSettings& Settings() const { return settings_; }
  // A new server-side connection; the caller owns it (SSL_free). Connections
  // must not outlive this configuration: its callbacks point back here.
  Result<SSL*> NewConnection() const;
  SSL_CTX* Native() const { return ctx_; }

 private:
  explicit TLSServerConfig(TLSServerSettings settings) : settings_(std::move(settings)) {}
  static int certCallback(SSL* ssl, void* arg);
  static int alpnCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                          const unsigned char* in, unsigned int inlen, void* arg);

  TLSServerSettings settings_;
  std::string alpnWire_;  // the ALPN list in wire form
  SSL_CTX* ctx_ = nullptr;
};

// The negotiated parameters of a connection whose handshake has finished.
TLSConnectionState ConnectionState(const SSL* ssl);

// "TLS1.0" to "TLS1.3" for 0x0301 to 0x0304, "unknown" otherwise.
std::string VersionName(uint16_t version);

}  // namespace tindrel::crypto
