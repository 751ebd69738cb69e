// The HTTP echo: what arrived of the app's request, as the server saw it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "control/frame.h"
#include "control/server.h"
#include "crypto/tls.h"

namespace tindrel::control {
namespace {

// The request head as received: the request line, Host, then every other
// field under its canonical name, the values of one field together in
// received order, and the closing empty line.
std::string requestHead(const http::Request& r) {
  std::string head = r.Method + " " + r.Target + " " + r.Proto + "\r\n";
  head += "Host: " + r.Host + "\r\n";
  // A head may hold many thousands of fields, so each name finds its group
  // through an index rather than a scan of the groups seen so far.
  std::vector<std::pair<std::string, std::vector<const std::string*>>> fields;
  std::unordered_map<std::string, size_t> index;
  for (const auto& [name, value] : r.Header.All()) {
    std::string key = http::CanonicalHeaderKey(name);
    auto [it, added] = index.try_emplace(key, fields.size());
    if (added) {
      fields.emplace_back(std::move(key), std::vector<const std::string*>{});
    }
    fields[it->second].second.push_back(&value);
  }
  for (const auto& [key, values] : fields) {
    for (const std::string* value : values) {
      head += key + ": " + *value + "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

Json tlsParams(const http::TLSState& tls) {
  return mapJSON({{"version", crypto::VersionName(tls.Version)},
                  {"cipher", tls.CipherSuite},
                  {"sni", tls.ServerName},
                  {"alpn", tls.ALPN},
                  {"resumed", tls.Resumed}});
}

}  // namespace

http::Response Server::httpEcho(http::Request& r) const {
  // The endpoint read at most kMaxBodyBytes and dropped the rest; the reply
  // reports what was kept.
  std::string_view body = std::string_view(r.Body).substr(0, kMaxBodyBytes);
  JSONMap reply{{"observed_src", r.RemoteAddr},
                {"request_head_b64", Base64Encode(requestHead(r))},
                {"body_b64", Base64Encode(body)},
                {"body_len", body.size()},
                {"scheme", r.TLS ? "https" : "http"}};
  if (r.TLS) {
    reply["tls"] = tlsParams(*r.TLS);
  }
  return jsonReply(200, mapJSON(std::move(reply)));
}

}  // namespace tindrel::control
