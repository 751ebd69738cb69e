// The control API as a phone meets it: a minted link, the pin checked on every
// TLS connection, enrollment, profile, sessions, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "http/http.h"
#include "process.h"

namespace tindrel {
namespace {

using testutil::FreePort;
using testutil::Process;


// Query parameter `key` of an enrollment link, decoded.
std::string linkParam(const std::string& link, const std::string& key) {
  // If the link has no '?', find returns npos and q + 1 wraps to 0, so the whole link is scanned.
  // The value is percent-decoded, and a missing key or failed decode gives an empty string.
  auto q = link.find('?');
  for (const auto& part : [&] {
         std::vector<std::string> v;
         std::string rest = link.substr(q + 1);
         size_t i;
         while ((i = rest.find('&')) != std::string::npos) {
           v.push_back(rest.substr(0, i));
           rest = rest.substr(i + 1);
         }
         v.push_back(rest);
         return v;
       }()) {
    if (part.starts_with(key + "=")) {
      return http::QueryUnescape(part.substr(key.size() + 1)).value_or("");
    }
  }
  return "";
}

struct Reply {
  // status stays 0 when curl printed no newline at all, as happens when the connection is refused.
  // body is a null Json if raw is not JSON.
  int status = 0;
  std::string version;
  Json body;
  std::string raw;
};

class ControlE2E : public ::testing::Test {
 protected:
  // Each test gets a fresh state directory and free ports. UDP is fixed at 8442, which the profile
  // test later reads back. The limit of 4 sessions a minute is low enough for the test to reach.
  void SetUp() override {
    dir_ = testutil::TempDir();
    port_ = FreePort();
    echoPort_ = FreePort();
    env_ = {
        {"TINDREL_STATE_DIR", dir_},
        {"TINDREL_CONTROL_LISTEN", "127.0.0.1:" + std::to_string(port_)},
        {"TINDREL_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(FreePort())},
        {"TINDREL_HTTP_ECHO_LISTEN", "127.0.0.1:" + std::to_string(echoPort_)},
        {"TINDREL_PUBLIC_URL", "https://127.0.0.1:" + std::to_string(port_) + "/"},
        {"TINDREL_UDP_LISTEN", "127.0.0.1:8442"},
        {"TINDREL_TCP_LISTEN", ""},
        {"TINDREL_STUN_LISTEN", ""},
        {"TINDREL_MTU_PROBE_TARGETS", ""},
        {"TINDREL_RATE_SESSIONS_PER_MIN", "4"},
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The link is printed on stdout with a trailing newline, which is stripped. The single-use
  // warning goes to stderr.
  std::string mint() {
    auto r = testutil::Run({TINDREL_BINARY, "--mint-enroll-token", "test phone"}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with(
        "\nSingle use, valid 24 hours. Treat it like a password until spent.\n"))
        << r.err;
    EXPECT_TRUE(r.out.ends_with("\n"));
    return r.out.substr(0, r.out.size() - 1);
  }

  // One request with curl checking the server's key against the pin, as the app does.
  Reply call(const std::string& proto, const std::string& method, const std::string& path,
             const std::string& bearer = "", const std::string& body = "",
             const std::vector<std::string>& extra = {}) {
    // -k turns off curl's CA check, so trust rests only on --pinnedpubkey matching the server
    // key's SHA-256 against pin_. The -w argument adds a final line holding the status code and
    // the HTTP version.
    std::vector<std::string> argv = {"curl", "-sk", proto, "--max-time", "10", "--pinnedpubkey",
                                     "sha256//" + pin_, "-X", method, "-w",
                                     "\n%{http_code} %{http_version}"};
    if (!bearer.empty()) {
      argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
    }
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port_) + path);
    auto r = testutil::Run(argv);
    Reply rep;
    // The last newline separates the body from that trailer. atoi stops at the space, leaving the
    // version after it.
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) {
      return rep;
    }
    rep.raw = r.out.substr(0, nl);
    std::string tail = r.out.substr(nl + 1);
    rep.status = std::atoi(tail.c_str());
    rep.version = tail.substr(tail.find(' ') + 1);
    rep.body = ParseJSON(rep.raw).value_or(Json());
    return rep;
  }

  std::string dir_, pin_;
  int port_ = 0, echoPort_ = 0;
  std::map<std::string, std::string> env_;
};

TEST_F(ControlE2E, EnrollProfileSessionsOverBothProtocols) {
  // No public URL: refused, and the store gains no token.
  auto noURL = env_;
  // The mint is refused, as the error text says, when the public URL is empty.
  noURL["TINDREL_PUBLIC_URL"] = "";
  auto refused = testutil::Run({TINDREL_BINARY, "--mint-enroll-token", "x"}, noURL);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("set TINDREL_PUBLIC_URL so the link can say where to connect"),
            std::string::npos);

  // A running server reads the store once at start, so every link is minted first.
  std::string links[3] = {mint(), mint(), mint()};
  ASSERT_TRUE(links[0].starts_with("tindrel://enroll?v=1&u=https%3A%2F%2F127.0.0.1%3A" +
                                   std::to_string(port_) + "&p=pin-sha256%3A"))
      << links[0];
  std::string p = linkParam(links[0], "p");
  ASSERT_TRUE(p.starts_with("pin-sha256:"));
  // 11 is the length of the "pin-sha256:" prefix.
  pin_ = p.substr(11);

  Process srv({TINDREL_BINARY, "--serve"}, env_);
  ASSERT_TRUE(srv.WaitForStderr("INFO listening ")) << srv.Stderr();
  // The pin the server logs is the one the links carry.
  EXPECT_NE(srv.Stderr().find("pin-sha256=\"" + pin_ + "\""), std::string::npos);

  int n = 0;
  for (std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    std::string wantVersion = proto == "--http2" ? "2" : "1.1";
    // Each protocol spends its own single-use link: links[0] for HTTP/1.1 and links[1] for HTTP/2.
    // links[2] is kept for the rate-limit part below.
    std::string token = linkParam(links[n++], "t");

    // The request name contains angle brackets and the body has an unknown extra field. The
    // returned credential is 64 characters long and appears under both keys.
    Reply e = call(proto, "POST", "/v1/enroll", token, R"({"name":"pixel <8>","extra":1})");
    ASSERT_EQ(e.status, 201) << e.raw << srv.Stderr();
    EXPECT_EQ(e.version, wantVersion);
    std::string cred = e.body.value("device_credential", "");
    EXPECT_EQ(cred.size(), 64u);
    EXPECT_EQ(e.body.value("credential", ""), cred);
    EXPECT_EQ(call(proto, "POST", "/v1/enroll", token).raw,
              R"({"error":"token used or expired"})" "\n");

    Reply prof = call(proto, "GET", "/v1/profile", cred);
    ASSERT_EQ(prof.status, 200) << prof.raw;
    EXPECT_EQ(prof.body["pins"], Json::array({"pin-sha256:" + pin_}));
    EXPECT_EQ(prof.body["targets"][0]["ip4"], "127.0.0.1");
    EXPECT_EQ(prof.body["targets"][0]["udp_port"], 8442);
    EXPECT_EQ(prof.body["auth"], Json({{"enabled", false}}));
    EXPECT_EQ(call(proto, "GET", "/v1/profile", "nope").raw, R"({"error":"unknown credential"})" "\n");
    // The profile is never gated; session creation is.
    EXPECT_EQ(call(proto, "GET", "/v1/profile", cred, "", {"-H", "X-Tindrel-App-Version: 0.1.0"})
                  .status,
              200);
    // An app version below the accepted range is refused with 426, and the range is reported back
    // to it.
    Reply old = call(proto, "POST", "/v1/sessions", cred, "", {"-H", "X-Tindrel-App-Version: 0.1.0"});
    EXPECT_EQ(old.status, 426);
    EXPECT_EQ(old.body.value("accepts_app", ""), ">= 0.2.0, < 1.0.0");

    Reply s = call(proto, "POST", "/v1/sessions", cred);
    ASSERT_EQ(s.status, 201) << s.raw;
    std::string id = s.body.value("session_id", "");
    EXPECT_EQ(id.size(), 32u);
    Reply obs = call(proto, "GET", "/v1/sessions/" + id + "/observations", cred);
    EXPECT_EQ(obs.status, 200) << obs.raw;
    EXPECT_EQ(obs.body["udp"]["packets_seen"], 0);
    // After DELETE returns 204, the session's observations are gone.
    EXPECT_EQ(call(proto, "DELETE", "/v1/sessions/" + id, cred).status, 204);
    EXPECT_EQ(call(proto, "GET", "/v1/sessions/" + id + "/observations", cred).raw,
              R"({"error":"no such session"})" "\n");

  }

  // Four sessions a minute per credential and per address: two were used above, and the
  // address bucket is shared by both devices, so the fifth request is refused.
  std::string cred = call("--http2", "POST", "/v1/enroll", linkParam(links[2], "t")).body.value(
      "device_credential", "");
  EXPECT_EQ(call("--http2", "POST", "/v1/sessions", cred).status, 201);
  EXPECT_EQ(call("--http1.1", "POST", "/v1/sessions", cred).status, 201);
  for (std::string proto : {"--http1.1", "--http2"}) {
    // -i puts the response headers into raw, so Retry-After can be searched for; the text is
    // lowercased because HTTP/2 sends header names in lowercase.
    Reply limited = call(proto, "POST", "/v1/sessions", cred, "", {"-i"});
    EXPECT_EQ(limited.status, 429);
    EXPECT_NE(ToLower(limited.raw).find("retry-after: "), std::string::npos) << limited.raw;
    EXPECT_NE(limited.raw.find(R"({"error":"rate limited","retry_after_s":)"), std::string::npos);
  }

  // A wrong pin is refused by the client before anything is sent.
  pin_ = std::string(43, 'A') + "=";
  EXPECT_EQ(call("--http1.1", "GET", "/v1/tls-reference").status, 0);

  // SIGTERM should produce a clean shutdown with exit status 0.
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(), 0);
}

TEST_F(ControlE2E, HTTPEchoOnTheControlAPIAndTheClearTextListener) {
  pin_ = linkParam(mint(), "p").substr(11);
  Process srv({TINDREL_BINARY, "--serve"}, env_);
  ASSERT_TRUE(srv.WaitForStderr("INFO listening ")) << srv.Stderr();

  for (std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // The header contains '<' to check that the echoed request head carries the raw bytes, decoded
    // here from base64.
    Reply r = call(proto, "POST", "/v1/echo", "", R"({"x":1})", {"-H", "X-Probe: a<b"});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.contains("tls")) << r.raw;
    std::string head = Base64Decode(r.body.value("request_head_b64", "")).value_or("");
    EXPECT_NE(head.find("\r\nX-Probe: a<b\r\n"), std::string::npos) << head;
    EXPECT_EQ(r.body.value("body_b64", ""), Base64Encode(R"({"x":1})"));
  }
  // The clear-text listener answers /v1/echo with 200 and any other path, here /v1/profile, with
  // 404.
  auto clear = testutil::Run({"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}", "-X", "POST",
                    "--data-binary", "hello", "http://127.0.0.1:" + std::to_string(echoPort_) +
                                                  "/v1/echo"});
  EXPECT_TRUE(clear.out.ends_with("\n200")) << clear.out;
  auto other = testutil::Run({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://127.0.0.1:" + std::to_string(echoPort_) + "/v1/profile"});
  EXPECT_EQ(other.out, "404");
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(), 0);
}

TEST_F(ControlE2E, HTTPEchoBindFailureEndsTheProcess) {
  // The echo port is the control port: the process starts, then ends with the echo error.
  env_["TINDREL_HTTP_ECHO_LISTEN"] = env_["TINDREL_CONTROL_LISTEN"];
  auto r = testutil::Run({TINDREL_BINARY, "--serve"}, env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("INFO listening "), std::string::npos);
  EXPECT_NE(r.err.find("ERROR fatal err=\"http-echo 127.0.0.1:" + std::to_string(port_) +
                       ": listen tcp 127.0.0.1:" + std::to_string(port_) +
                       ": bind: Address already in use\""),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tindrel
