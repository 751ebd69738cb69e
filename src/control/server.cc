#include "control/server.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "control/frame.h"
#include "crypto/crypto.h"
#include "ratelimit/limiter.h"
#include "session/manager.h"
#include "session/session.h"
#include "store/store.h"

namespace tindrel::control {
namespace {

// A device credential is 64 characters. A longer bearer text can never match
// one, so its limiter bucket is keyed by its digest: the bucket is the same for
// the same text, and a client cannot make the limiter keep long keys.
constexpr size_t kMaxCredentialKey = 64;

std::string credentialKey(std::string_view credential) {
  if (credential.size() <= kMaxCredentialKey) {
    return "cred:" + std::string(credential);
  }
  return "cred:sha256:" + crypto::SHA256Hex(credential);
}

}  // namespace

std::string bearer(const http::Request& r) {
  std::string h = r.Header.Get("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (h.size() < kScheme.size() || std::string_view(h).substr(0, kScheme.size()) != kScheme) {
    return "";
  }
  return std::string(TrimSpace(std::string_view(h).substr(kScheme.size())));
}

std::string remoteIP(const http::Request& r) {
  auto hp = SplitHostPort(r.RemoteAddr);
  if (!hp) {
    return r.RemoteAddr;
  }
  std::string_view host = hp->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
  return std::string(host);
}

std::optional<store::Device> authDevice(const store::Store* st, const http::Request& r) {
  if (st == nullptr) {
    return std::nullopt;
  }
  return st->DeviceByCredential(bearer(r));
}

void writeJSON(http::Response& w, int status, const Json& v) {
  w.Header.Set("Content-Type", "application/json");
  w.Status = status;
  w.Body = ReplyJSON(v);
}

http::Response jsonReply(int status, const Json& v) {
  http::Response w;
  writeJSON(w, status, v);
  return w;
}

http::Response errorReply(int status, std::string_view text) {
  return jsonReply(status, mapJSON({{"error", text}}));
}

Json mapJSON(JSONMap members) {
  Json out = Json::object();
  for (auto& [key, value] : members) {
    out[key] = std::move(value);
  }
  return out;
}

std::string randomID() {
  auto id = crypto::RandomHex(8);
  return id ? *id : std::string(16, '0');
}

bool isTimeout(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code() == std::errc::timed_out) {
      return true;
    }
  }
  return false;
}

compat::Range Server::appRange() const {
  if (AppRange.Min.Compare(compat::Version{}) == 0 && AppRange.Min.Pre.empty() &&
      !AppRange.HasMax) {
    return compat::DefaultAppRange();
  }
  return AppRange;
}

http::Handler Server::requireCompatibleApp(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r) {
    std::string reported = r.Header.Get(compat::kAppVersionHeader);
    compat::Range range = appRange();
    compat::Verdict v = compat::Check(reported, compat::kAppLabel, range);
    if (v.Code == compat::Outcome::Compatible || v.Code == compat::Outcome::NoVersion) {
      return next(r);
    }
    std::string accepts = range.String();
    log::Info("refused incompatible app",
              {{"app_version", reported}, {"accepts", accepts}, {"path", r.Path}});
    return jsonReply(426, mapJSON({{"error", v.Message},
                                   {"app_version", reported},
                                   {"accepts_app", accepts},
                                   {"server_version", Version},
                                   {"protocol_version", compat::kProtocolVersion}}));
  };
}

http::Handler Server::rateLimited(ratelimit::Limiter* limiter, http::Handler next) const {
  return [limiter, next = std::move(next)](http::Request& r) {
    // Both keys are always charged, so a refusal on one still spends a token of the other.
    ratelimit::Decision byCredential = ratelimit::Allow(limiter, credentialKey(bearer(r)));
    ratelimit::Decision byAddress = ratelimit::Allow(limiter, "ip:" + remoteIP(r));
    if (byCredential.Allowed && byAddress.Allowed) {
      return next(r);
    }
    int64_t retry = ratelimit::RetryAfterSeconds(byCredential.Wait, byAddress.Wait);
    http::Response w =
        jsonReply(429, mapJSON({{"error", "rate limited"}, {"retry_after_s", retry}}));
    w.Header.Set("Retry-After", std::to_string(retry));
    return w;
  };
}

SessionPtr Server::sessionAuth(http::Response& w, const http::Request& r) const {
  std::optional<store::Device> dev = authDevice(Store, r);
  if (!dev) {
    w = errorReply(401, "unknown credential");
    return nullptr;
  }
  SessionPtr s = Sessions != nullptr ? Sessions->ByID(r.PathValue("id")) : nullptr;
  // Another device's session is answered exactly like a missing one.
  if (s == nullptr || s->Device != dev->ID) {
    w = errorReply(404, "no such session");
    return nullptr;
  }
  return s;
}

http::Dispatcher Server::Handler() const {
  using Method = http::Response (Server::*)(http::Request&) const;
  auto bind = [this](Method m) -> http::Handler {
    return [this, m](http::Request& r) { return (this->*m)(r); };
  };
  auto gated = [this, &bind](Method m) { return requireCompatibleApp(bind(m)); };
  // Routes that never read the body keep none of it; JSON bodies are read up to
  // kMaxBodyBytes and a longer one is treated as unreadable.
  const http::RouteOptions noBody{.BodyLimit = 0};
  const http::RouteOptions withBody{.BodyLimit = kMaxBodyBytes};

  auto router = std::make_shared<http::Router>();
  // The profile is never gated, so that an app outside the window can still
  // read which versions are accepted. Sign-in discovery may wait for the
  // identity provider, hence the blocking pool when there is one.
  router->Handle("GET /v1/profile", bind(&Server::profile),
                 {.BodyLimit = 0, .Blocking = OIDC != nullptr});
  // Redeeming rewrites the state file.
  router->Handle("POST /v1/enroll", gated(&Server::enroll),
                 {.BodyLimit = kMaxBodyBytes, .Blocking = true});
  router->Handle("POST /v1/sessions",
                 requireCompatibleApp(rateLimited(RateSessions, bind(&Server::newSession))),
                 noBody);
  router->Handle("DELETE /v1/sessions/{id}", gated(&Server::deleteSession), noBody);
  router->Handle("GET /v1/sessions/{id}/observations", gated(&Server::observations), noBody);
  router->Handle("POST /v1/echo", gated(&Server::httpEcho), withBody);
  router->Handle("GET /v1/tls-reference", gated(&Server::tlsReference), noBody);
  // TODO(soon): the remaining routes, each gated, with JSON bodies read through withBody:
  //   "POST /v1/sessions/{id}/actions" (RateActions), "POST /v1/runs", "GET /v1/runs",
  //   "GET /v1/runs/{id}", "DELETE /v1/runs/{id}", "POST /v1/account/link",
  //   "DELETE /v1/account/link", "GET /v1/account",
  //   "POST /v1/devtools/adb-endpoint" (RateActions).
  return [router](http::Request& head) { return router->Resolve(head); };
}

http::Dispatcher Server::EchoHandler() const {
  auto router = std::make_shared<http::Router>();
  router->Handle("POST /v1/echo", [this](http::Request& r) { return httpEcho(r); },
                 {.BodyLimit = kMaxBodyBytes});
  return [router](http::Request& head) { return router->Resolve(head); };
}

}  // namespace tindrel::control
