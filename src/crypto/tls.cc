/*
 * Builds TLS server contexts on OpenSSL and reads back what finished connections negotiated.
 * TLSServerConfig::New checks the settings, encodes the ALPN list, configures one SSL_CTX and
 * installs either a fixed certificate or a certificate callback; NewConnection then makes SSL
 * objects from that context. Both callbacks receive the raw config pointer, which is why
 * connections must not outlive the config. useCertificate serves both the fixed and the
 * per-handshake path, turning a Certificate record into OpenSSL's leaf, key and extra chain.
 */
#include "crypto/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "crypto/crypto.h"

namespace tindrel::crypto {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

Error sslError(std::string_view what) {
  std::string text(what);
  std::string detail = OpenSSLErrorText();
  if (!detail.empty()) {
    text += ": " + detail;
  }
  return Error(std::move(text));
}

// Unlike the loader's parser, this returns null on failure and leaves the reason on OpenSSL's
// error queue for sslError.
X509Ptr parseDER(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Installs a certificate on a context (once) or on one connection (per handshake).
// The leaf is the parsed one when the record carries it.
Result<void> useCertificate(SSL_CTX* ctx, SSL* ssl, const Certificate& cert) {
  // A record needs a key and, in addition, at least a DER chain or a parsed leaf.
  if (!cert.Key || (cert.Chain.empty() && !cert.Leaf)) {
    return Fail("tls: certificate without key or chain");
  }
  X509Ptr parsedLeaf;
  X509* leaf = cert.Leaf.get();
  if (leaf == nullptr) {
    parsedLeaf = parseDER(cert.Chain[0]);
    if (!parsedLeaf) {
      return Fail(sslError("tls: parse certificate"));
    }
    leaf = parsedLeaf.get();
  }
  X509Stack chain(sk_X509_new_null());
  if (!chain) {
    return Fail(sslError("tls: certificate chain"));
  }
  // Only the entries after the first go into the extra chain; entry 0 is the leaf, whether or not
  // it was parsed above.
  for (size_t i = 1; i < cert.Chain.size(); ++i) {
    X509Ptr c = parseDER(cert.Chain[i]);
    if (!c || sk_X509_push(chain.get(), c.get()) == 0) {
      return Fail(sslError("tls: parse certificate chain"));
    }
    c.release();  // owned by the stack now
  }
  // A non-null ctx installs the certificate for the whole context; otherwise it goes on the one
  // connection. The final 1 lets the call replace a certificate already installed.
  int ok = ctx != nullptr ? SSL_CTX_use_cert_and_key(ctx, leaf, cert.Key.get(), chain.get(), 1)
                          : SSL_use_cert_and_key(ssl, leaf, cert.Key.get(), chain.get(), 1);
  if (ok != 1) {
    return Fail(sslError("tls: use certificate"));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<TLSServerConfig>> TLSServerConfig::New(TLSServerSettings settings) {
  if (!settings.GetCertificate && !settings.Cert) {
    return Fail("tls: no certificate configured");
  }
  std::shared_ptr<TLSServerConfig> cfg(new TLSServerConfig(std::move(settings)));
  for (const auto& p : cfg->settings_.ALPN) {
    if (p.empty() || p.size() > 255) {
      return Fail("tls: invalid ALPN protocol " + p);
    }
    // In wire form each protocol is prefixed by a one-byte length, which is why names over 255
    // bytes are refused: h2 and http/1.1 become the byte 2, h2, the byte 8, http/1.1.
    cfg->alpnWire_.push_back(static_cast<char>(p.size()));
    cfg->alpnWire_ += p;
  }
  cfg->ctx_ = SSL_CTX_new(TLS_server_method());
  // On any failure after this point cfg is dropped, and its destructor frees the context.
  if (cfg->ctx_ == nullptr) {
    return Fail(sslError("tls: new context"));
  }
  SSL_CTX* ctx = cfg->ctx_;
  if (SSL_CTX_set_min_proto_version(ctx, cfg->settings_.MinVersion) != 1) {
    return Fail(sslError("tls: minimum version"));
  }
  // Renegotiation only serves denial of service here; compression is CRIME.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Sessions resume through tickets only (TLS 1.2 and 1.3): a server-side cache
  // would hold memory per client and cost a table sweep every few handshakes.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The size excludes the string literal's terminating NUL.
  static constexpr unsigned char kSessionContext[] = "tindrel";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (cfg->settings_.GetCertificate) {
    SSL_CTX_set_cert_cb(ctx, &TLSServerConfig::certCallback, cfg.get());
  } else {
    auto ok = useCertificate(ctx, nullptr, *cfg->settings_.Cert);
    if (!ok) {
      return Fail(ok.error());
    }
  }
  // With an empty list no ALPN callback is installed, so the client's offer is ignored.
  if (!cfg->alpnWire_.empty()) {
    SSL_CTX_set_alpn_select_cb(ctx, &TLSServerConfig::alpnCallback, cfg.get());
  }
  return cfg;
}

TLSServerConfig::~TLSServerConfig() {
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
  }
}

Result<SSL*> TLSServerConfig::NewConnection() const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    return Fail(sslError("tls: new connection"));
  }
  return ssl;
}

int TLSServerConfig::certCallback(SSL* ssl, void* arg) {
  auto* cfg = static_cast<TLSServerConfig*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  Result<Certificate> cert = Fail("tls: certificate chooser failed");
  // The chooser runs inside OpenSSL's handshake, so any exception becomes an ordinary failure here
  // instead of unwinding through OpenSSL's frames.
  try {
    cert = cfg->settings_.GetCertificate(sni != nullptr ? sni : "");
  } catch (...) {
    cert = Fail("tls: certificate chooser failed");
  }
  if (!cert) {
    // The reason is pushed onto OpenSSL's error queue, and returning 0 aborts the handshake.
    ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", cert.error().Text().c_str());
    return 0;
  }
  auto ok = useCertificate(nullptr, ssl, *cert);
  if (!ok) {
    ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", ok.error().Text().c_str());
    return 0;
  }
  return 1;
}

int TLSServerConfig::alpnCallback(SSL*, const unsigned char** out, unsigned char* outlen,
                                  const unsigned char* in, unsigned int inlen, void* arg) {
  auto* cfg = static_cast<TLSServerConfig*>(arg);
  bool http11Fallback = false;
  // Server order outranks client order: the outer loop walks the configured list and the inner
  // loop the client's length-prefixed offer, so the first configured protocol that the client
  // lists wins. With settings of {h2} and an offer of only http/1.1, nothing matches and the h2
  // pass sets the fallback.
  for (const auto& s : cfg->settings_.ALPN) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      // A length byte that runs past the end of the offer makes the list malformed and ends the
      // handshake.
      if (i + 1 + n > inlen) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
      }
      std::string_view c(reinterpret_cast<const char*>(in + i + 1), n);
      // On a match, the result points into the client's buffer, not into alpnWire_.
      if (c == s) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      if (s == "h2" && c == "http/1.1") {
        http11Fallback = true;
      }
      i += 1 + n;
    }
  }
  // An http/1.1 client may talk to an h2 server as if it offered nothing.
  return http11Fallback ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

TLSConnectionState ConnectionState(const SSL* ssl) {
  TLSConnectionState st;
  // SSL_version gives the wire code, such as 0x0304 for TLS 1.3, which VersionName maps to text.
  st.Version = static_cast<uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    if (const char* name = SSL_CIPHER_standard_name(c)) {
      st.CipherSuite = name;
    }
  }
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    st.ServerName = sni;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpn != nullptr) {
    st.ALPN.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  }
  st.Resumed = SSL_session_reused(ssl) == 1;
  return st;
}

std::string VersionName(uint16_t version) {
  switch (version) {
    case 0x0301:
      return "TLS1.0";
    case 0x0302:
      return "TLS1.1";
    case 0x0303:
      return "TLS1.2";
    case 0x0304:
      return "TLS1.3";
    default:
      return "unknown";
  }
}

}  // namespace tindrel::crypto
