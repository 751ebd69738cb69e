#pragma once
// A control API over a device store in a temporary directory and a session
// table, called through its dispatcher with hand-made requests (no sockets).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "control/server.h"
#include "http/http.h"
#include "session/manager.h"
#include "store/store.h"

namespace tindrel::control {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "control-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// What a client sends; the fixture turns it into the request record the HTTP
// front end would build.
struct Call {
  std::string method = "GET";
  std::string target = "/v1/profile";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string remote = "192.0.2.10:50000";
  std::string host = "probe.example:8443";
  std::string proto = "HTTP/1.1";
  std::optional<http::TLSState> tls = http::TLSState{.Version = 0x0304,
                                                     .CipherSuite = "TLS_AES_128_GCM_SHA256",
                                                     .ServerName = "probe.example",
                                                     .ALPN = "h2",
                                                     .Resumed = false};
};

inline http::Request makeRequest(const Call& c) {
  http::Request r;
  r.Method = c.method;
  r.Target = c.target;
  size_t q = c.target.find('?');
  r.Path = c.target.substr(0, q);
  r.RawQuery = q == std::string::npos ? "" : c.target.substr(q + 1);
  r.Proto = c.proto;
  r.ProtoMajor = c.proto == "HTTP/2.0" ? 2 : 1;
  r.ProtoMinor = c.proto == "HTTP/1.1" ? 1 : 0;
  r.Host = c.host;
  for (const auto& [name, value] : c.headers) {
    r.Header.Add(name, value);
  }
  r.ContentLength = static_cast<int64_t>(c.body.size());
  r.RemoteAddr = c.remote;
  r.LocalAddr = "192.0.2.1:8443";
  r.TLS = c.tls;
  return r;
}

// Resolves the endpoint from the head, then hands over the body the way the
// front end does: at most the endpoint's limit, the rest dropped.
inline http::Response serve(const http::Dispatcher& d, const Call& c) {
  http::Request r = makeRequest(c);
  http::Endpoint ep = d(r);
  r.Body = c.body.substr(0, std::min(c.body.size(), ep.BodyLimit));
  r.BodyTruncated = c.body.size() > ep.BodyLimit;
  return ep.Handle(r);
}

inline Json bodyJSON(const http::Response& w) {
  std::optional<Json> doc = ParseJSON(w.Body);
  EXPECT_TRUE(doc.has_value()) << w.Body;
  return doc.value_or(Json());
}

inline std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir.path.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    store = std::move(*opened);
    srv.Store = store.get();
    srv.Sessions = &sessions;
    srv.Name = "probe-1";
    srv.UDPPort = 8442;
    srv.TCPPort = 8441;
    srv.StunPort = 3478;
    srv.PinB64 = "AAAA+/==";
    srv.PublicControlURL = "https://probe.example:8443/";
    srv.Capabilities = {"udp-probe", "http-echo"};
    srv.Version = "v0.11.4";
  }

  // A fresh enrollment token.
  std::string token() {
    auto t = store->NewEnrollToken(std::chrono::hours(1), "test");
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }

  // A newly enrolled device (with its clear credential).
  store::Device enrolled(std::string_view name = "phone") {
    auto dev = store->Redeem(token(), name);
    EXPECT_TRUE(dev.has_value());
    return dev.value_or(store::Device{});
  }

  static std::pair<std::string, std::string> auth(const store::Device& d) {
    return {"Authorization", "Bearer " + d.Credential};
  }

  // Calls the control API; builds the handler on first use so tests can set
  // fields first.
  http::Response call(const Call& c) {
    if (!handler) {
      handler = srv.Handler();
    }
    return serve(handler, c);
  }

  TempDir dir;
  std::unique_ptr<store::Store> store;
  session::Manager sessions{std::chrono::minutes(15)};
  Server srv;
  http::Dispatcher handler;
};

}  // namespace tindrel::control
