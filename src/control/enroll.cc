// Enrollment links, enrollment, the server profile and the TLS reference.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "control/frame.h"
#include "control/server.h"
#include "store/store.h"

namespace tindrel::control {
namespace {

constexpr std::string_view kPinPrefix = "pin-sha256:";

// The text of the first JSON object in s, up to its closing brace; what follows
// it is not looked at. nullopt when s does not start (after white space) with
// a complete object.
std::optional<std::string_view> firstObject(std::string_view s) {
  // Leading white space is skipped. If the first other byte is not '{', there is no object, so a
  // top-level array gives nullopt.
  size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || s[start] != '{') {
    return std::nullopt;
  }
  // Braces and brackets share one depth counter. Bytes inside strings are not counted, so a '}'
  // inside a string value does not close the object.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        // Skipping the byte after a backslash keeps an escaped quote from ending the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Returning at the matching close means any bytes after the object are never examined. Text
      // that ends before the depth returns to zero falls through to nullopt.
      if (--depth == 0) {
        return s.substr(start, i + 1 - start);
      }
    }
  }
  return std::nullopt;
}

// The device name of an enrollment request. The body is optional: one that is
// missing, cut at the size limit, malformed or of the wrong shape gives an
// empty name.
std::string enrollName(const http::Request& r) {
  // A body cut at the size limit is not parsed at all, even if its kept prefix would hold a
  // complete object.
  if (r.BodyTruncated) {
    return "";
  }
  std::optional<std::string_view> text = firstObject(r.Body);
  if (!text) {
    return "";
  }
  std::optional<Json> doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) {
    return "";
  }
  // Only a string "name" counts; a number or null there gives an empty name, not an error.
  auto it = doc->find("name");
  if (it == doc->end() || !it->is_string()) {
    return "";
  }
  return it->get<std::string>();
}

// The Host header without its port: everything from the last colon on is
// dropped unless that colon comes first. A bracketed IPv6 literal without a
// port ("[2001:db8::1]") stays whole: its last colon is part of the address.
std::string hostWithoutPort(const std::string& host) {
  // For "example.org:8443" the last colon is at 11, so "example.org" is kept. For "[::1]:443" the
  // ']' at 4 comes before the colon at 5, so "[::1]" is kept. A host with no colon is returned
  // unchanged.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return host;
  }
  size_t close = host.rfind(']');
  if (host.front() == '[' && close != std::string::npos && close > colon) {
    return host;
  }
  return host.substr(0, colon);
}

Json stringList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) {
    list.push_back(item);
  }
  return list;
}

}  // namespace

std::string EnrollmentURI(std::string_view publicURL, std::string_view pinB64,
                          std::string_view token) {
  // Trailing slashes are removed, so a URL with or without a final slash gives the same u value.
  while (!publicURL.empty() && publicURL.back() == '/') {
    publicURL.remove_suffix(1);
  }
  // The prefix is attached before escaping, so the whole "pin-sha256:..." text goes through
  // QueryEscape as one value.
  std::string pin = std::string(kPinPrefix) + std::string(pinB64);
  return "tindrel://enroll?v=1&u=" + http::QueryEscape(publicURL) + "&p=" + http::QueryEscape(pin) +
         "&t=" + http::QueryEscape(token);
}

std::string Server::EnrollmentLink(std::string_view token) const {
  return EnrollmentURI(PublicControlURL, PinB64, token);
}

http::Response Server::enroll(http::Request& r) const {
  // The enrollment token arrives as the bearer credential. A missing token is refused with 401
  // before the body or the store is touched.
  std::string token = bearer(r);
  if (token.empty()) {
    return errorReply(401, "missing enrollment token");
  }
  std::string name = enrollName(r);
  // A missing store gives 500, which keeps it apart from the 403 for a token that the store
  // rejects.
  if (Store == nullptr) {
    return errorReply(500, "no device store");
  }
  // Redeem decides whether the token is valid, and its error text becomes the 403 message.
  Result<store::Device> dev = Store->Redeem(token, name);
  if (!dev) {
    return errorReply(403, dev.error().Text());
  }
  log::Info("device enrolled", {{"device", dev->ID}, {"name", name}});
  // The reply has status 201, and the credential appears under both "device_credential" and
  // "credential" with the same value.
  return jsonReply(201, mapJSON({{"device_id", dev->ID},
                                 {"device_credential", dev->Credential},
                                 {"credential", dev->Credential}}));
}

Json Server::authInfo() const {
  // With no verifier, or one that is not configured, the auth block is only {"enabled": false}.
  if (OIDC == nullptr || !OIDC->Enabled()) {
    return mapJSON({{"enabled", false}});
  }
  JSONMap auth{{"enabled", true},
               {"issuer", OIDC->Issuer()},
               {"client_id", OIDC->AppClientID()},
               {"flow", "authorization_code+pkce"},
               {"redirect_uri", "tindrel://auth"},
               {"scopes", "openid profile email"}};
  // Discover may wait for the provider. Its failure does not fail the profile: the endpoints are
  // left out, and the error text is reported as discovery_error.
  Result<OIDCEndpoints> endpoints = OIDC->Discover();
  if (endpoints) {
    auth["authorization_endpoint"] = endpoints->AuthorizationEndpoint;
    auth["token_endpoint"] = endpoints->TokenEndpoint;
    auth["end_session_endpoint"] = endpoints->EndSessionEndpoint;
  } else {
    auth["discovery_error"] = endpoints.error().Text();
  }
  return mapJSON(std::move(auth));
}

http::Response Server::profile(http::Request& r) const {
  // Only a request carrying an enrolled device's credential may read the profile.
  if (!authDevice(Store, r)) {
    return errorReply(401, "unknown credential");
  }

  JSONMap target{
      {"id", Name}, {"udp_port", UDPPort}, {"tcp_port", TCPPort}, {"stun_port", StunPort}};
  // When IP4 is not configured, the address the client used in its Host header, minus the port, is
  // reported as ip4.
  const std::string ip4 = IP4.empty() ? hostWithoutPort(r.Host) : IP4;
  using Member = std::pair<const char*, const std::string*>;
  // Empty addresses are left out of the target rather than sent as empty strings.
  for (auto [key, value] : {Member{"ip4", &ip4}, Member{"ip6", &IP6}, Member{"ip4_alt", &IP4Alt},
                            Member{"ip6_alt", &IP6Alt}}) {
    if (!value->empty()) {
      target[key] = *value;
    }
  }

  // Without a ProvenGood hook, both verdicts are reported as null rather than false.
  Json selftest = mapJSON({{"mtu_ok", nullptr}, {"sysctl_ok", nullptr}});
  if (ProvenGood) {
    auto [mtuOK, sysctlOK] = ProvenGood();
    selftest = mapJSON({{"mtu_ok", mtuOK}, {"sysctl_ok", sysctlOK}});
  }

  // With no run store, uploads reports mode "off" with a reason and no limits.
  Json uploads = mapJSON({{"mode", "off"}, {"reason", "not configured"}});
  if (Runs != nullptr) {
    UploadPolicy p = Runs->Policy();
    uploads = Json::object();
    uploads["mode"] = p.Mode;
    uploads["max_bytes"] = p.MaxBytes;
    uploads["retention_days"] = p.RetentionDays;
    uploads["max_runs_per_device"] = p.MaxRunsPerDevice;
    uploads["min_anonymization"] = p.MinAnonymization;
  }

  // appRange substitutes the default range when AppRange is the zero range. app_max is an empty
  // string when the range has no upper bound.
  compat::Range range = appRange();
  Json compat = mapJSON({{"protocol_version", compat::kProtocolVersion},
                         {"schema_version", compat::kSchemaVersion},
                         {"app_min", range.Min.String()},
                         {"app_max", range.HasMax ? range.Max.String() : ""}});

  // Exactly one target and one current pin are listed, and next_pins is empty.
  return jsonReply(200, mapJSON({{"profile_version", 1},
                                 {"name", Name},
                                 {"server_version", Version},
                                 {"source_url", ""},
                                 {"capabilities", stringList(Capabilities)},
                                 {"targets", Json::array({mapJSON(std::move(target))})},
                                 {"pins", Json::array({std::string(kPinPrefix) + PinB64})},
                                 {"next_pins", Json::array()},
                                 {"canary_zone", CanaryZone},
                                 {"server_selftest", std::move(selftest)},
                                 {"limits", mapJSON({{"max_kbps", 50000}, {"max_session_s", 900}})},
                                 {"uploads", std::move(uploads)},
                                 {"auth", authInfo()},
                                 {"compat", std::move(compat)}}));
}

http::Response Server::tlsReference(http::Request&) const {
  Json chain = Json::array();
  // CertChain holds DER bytes with the leaf first, and each entry is base64-encoded in that order.
  for (const std::string& der : CertChain) {
    chain.push_back(Base64Encode(der));
  }
  return jsonReply(200, mapJSON({{"pin_sha256", PinB64}, {"chain_der", std::move(chain)}}));
}

}  // namespace tindrel::control
