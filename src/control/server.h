#pragma once
// The control API: the HTTPS JSON interface of the app (enrollment, profile,
// measurement sessions, observations, HTTP echo). Server is a plain record that
// the serve action fills once; afterwards every handler only reads it, so it
// needs no lock. The components it points to guard their own state.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "compat/version.h"
#include "http/http.h"

namespace tindrel::store {
class Store;
}
namespace tindrel::session {
class Manager;
class Session;
class Grant;
}  // namespace tindrel::session
namespace tindrel::ratelimit {
class Limiter;
}
namespace tindrel::dataplane {
struct BigSendResult;
struct FragResult;
struct ThroughputResult;
}  // namespace tindrel::dataplane

namespace tindrel::control {

using Json = nlohmann::ordered_json;

// Request bodies are read up to this size; the HTTP echo reports what it kept.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The endpoints of an OpenID Connect provider that the app signs in with.
struct OIDCEndpoints {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string EndSessionEndpoint;
};

// What the control API uses of an OpenID Connect verifier; the serve action
// adapts the verifier component to it. Implementations are safe from any thread.
class OIDCVerifier {
 public:
  virtual ~OIDCVerifier() = default;
  // True when an issuer and at least one client ID are configured.
  virtual bool Enabled() const = 0;
  virtual std::string Issuer() const = 0;
  // The public client that the app signs in with.
  virtual std::string AppClientID() const = 0;
  // The provider's discovery document; may wait for the provider.
  virtual Result<OIDCEndpoints> Discover() = 0;
};

// The upload policy of the run store, as the profile reports it.
struct UploadPolicy {
  std::string Mode;  // "off", "account" or "anonymous"
  int64_t MaxBytes = 0;
  int64_t RetentionDays = 0;
  int64_t MaxRunsPerDevice = 0;
  std::string MinAnonymization;
};

// What the control API uses of the uploaded-run store; the serve action adapts
// the run store to it. Implementations are safe from any thread.
class RunStore {
 public:
  virtual ~RunStore() = default;
  virtual UploadPolicy Policy() const = 0;
};

// The outcome of a send that may stop part-way: what was done, and the error
// that stopped it, if any.
template <class T>
struct Partial {
  T Value{};
  std::optional<Error> Err;
};

using SessionPtr = std::shared_ptr<session::Session>;
using GrantPtr = std::shared_ptr<session::Grant>;

// The control API's collaborators and settings. Pointers do not own; what they
// point to must outlive every handler made from this record. Absent hooks and
// collaborators leave their part of a reply empty or null.
struct Server {
  store::Store* Store = nullptr;
  session::Manager* Sessions = nullptr;
  std::string Name;
  int UDPPort = 0;
  int TCPPort = 0;
  int StunPort = 0;
  std::string PinB64;
  std::vector<std::string> CertChain;  // DER, leaf first
  std::vector<std::string> Capabilities;
  // The TCP and TLS echo records of one client address.
  std::function<Json(const std::string& clientAddr)> TCPRecent;
  std::function<Result<void>(SessionPtr, std::string actionID)> DelayedEcho;
  // Packets sent.
  std::function<Partial<int64_t>(SessionPtr, GrantPtr, int64_t count, int64_t size,
                                 int64_t intervalUs, int dscp)>
      DownTrain;
  std::function<Partial<std::vector<dataplane::BigSendResult>>(SessionPtr, GrantPtr,
                                                               std::vector<int64_t> sizes, bool df)>
      BigSend;
  OIDCVerifier* OIDC = nullptr;
  OIDCVerifier* AdminOIDC = nullptr;  // not used by any control route
  RunStore* Runs = nullptr;
  // Absent when the host gives no raw socket.
  std::function<Partial<dataplane::FragResult>(SessionPtr, GrantPtr, int64_t size, std::string mode,
                                               int64_t fragSize)>
      FragSend;
  std::function<Partial<dataplane::ThroughputResult>(SessionPtr, GrantPtr, int64_t durationMs,
                                                     int64_t kbps, int64_t packetSize)>
      DownThroughput;
  // The smallest egress MTU the self-test proved, 0 while none is known.
  std::function<int()> EgressMTU;
  // The canary DNS queries of one session wire prefix (16 hex characters).
  std::function<Json(const std::string& wirePrefix)> CanaryQueries;
  std::string CanaryZone;
  std::string IP4;
  std::string IP6;
  std::string IP4Alt;
  std::string IP6Alt;
  // The self-test verdicts: MTU first, then kernel settings.
  std::function<std::pair<bool, bool>()> ProvenGood;
  std::string PublicControlURL;
  compat::Range AppRange;  // the zero range stands for compat::DefaultAppRange()
  ratelimit::Limiter* RateSessions = nullptr;  // absent: no limit
  ratelimit::Limiter* RateActions = nullptr;   // absent: no limit
  // The server's version text, "v0.11.4", as the profile and refusals report it.
  std::string Version;

  // The control API's routes. The dispatcher keeps a pointer to this record
  // and reads its fields per request, so they must be complete before the
  // first request arrives.
  http::Dispatcher Handler() const;
  // The clear-text HTTP echo listener's routes: "POST /v1/echo" alone, no gate.
  // The dispatcher keeps a pointer to this record.
  http::Dispatcher EchoHandler() const;

  // The enrollment link for a token of this server. Safe from any thread.
  std::string EnrollmentLink(std::string_view token) const;

 private:
  http::Response profile(http::Request& r) const;
  http::Response enroll(http::Request& r) const;
  http::Response tlsReference(http::Request& r) const;
  Json authInfo() const;

  http::Response newSession(http::Request& r) const;
  http::Response deleteSession(http::Request& r) const;
  http::Response observations(http::Request& r) const;

  http::Response httpEcho(http::Request& r) const;

  // The session named by the path's "id" when the request's credential owns
  // it; otherwise nullptr, with the error reply written to w.
  SessionPtr sessionAuth(http::Response& w, const http::Request& r) const;
  http::Handler requireCompatibleApp(http::Handler next) const;
  http::Handler rateLimited(ratelimit::Limiter* limiter, http::Handler next) const;
  compat::Range appRange() const;
};

// "tindrel://enroll?v=1&u=...&p=pin-sha256:...&t=..." with each value
// query-escaped; trailing "/" of the URL are dropped.
std::string EnrollmentURI(std::string_view publicURL, std::string_view pinB64,
                          std::string_view token);

}  // namespace tindrel::control
