// Enrollment links, enrollment, the profile and the TLS reference.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "fixture.h"

namespace tindrel::control {
namespace {

TEST(EnrollmentURI, EscapesEachValueAsAQueryComponent) {
  struct Case {
    std::string url, pin, token, want;
  };
  // Trailing slashes of the URL are dropped (one in the first case, three in the second), but not
  // when a query follows. A space becomes '+', the characters '-._~' stay literal, and UTF-8 and
  // newline bytes are percent-encoded. Empty inputs still emit every key, with the pin prefix
  // alone.
  const Case cases[] = {
      {"https://probe.example:8443/", "ab+/cd==", "tok en",
       "tindrel://enroll?v=1&u=https%3A%2F%2Fprobe.example%3A8443"
       "&p=pin-sha256%3Aab%2B%2Fcd%3D%3D&t=tok+en"},
      {"https://h.example///", "p", "0123abcdef",
       "tindrel://enroll?v=1&u=https%3A%2F%2Fh.example&p=pin-sha256%3Ap&t=0123abcdef"},
      {"https://h.example/a-b.c_d~e?x=1&y", "", "\xC3\xA9\n",
       "tindrel://enroll?v=1&u=https%3A%2F%2Fh.example%2Fa-b.c_d~e%3Fx%3D1%26y"
       "&p=pin-sha256%3A&t=%C3%A9%0A"},
      {"", "", "", "tindrel://enroll?v=1&u=&p=pin-sha256%3A&t="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(EnrollmentURI(c.url, c.pin, c.token), c.want);
  }
}

TEST_F(ControlTest, EnrollmentLinkUsesThePublicURLAndPin) {
  EXPECT_EQ(srv.EnrollmentLink("abc"),
            "tindrel://enroll?v=1&u=https%3A%2F%2Fprobe.example%3A8443"
            "&p=pin-sha256%3AAAAA%2B%2F%3D%3D&t=abc");
}

// An empty token leaves out the Authorization header, which the server answers with 401 rather
// than the 403 given for a bad token.
Call enrollCall(const std::string& token, std::string body = "") {
  Call c{.method = "POST", .target = "/v1/enroll", .body = std::move(body)};
  if (!token.empty()) {
    c.headers.emplace_back("Authorization", "Bearer " + token);
  }
  return c;
}

TEST_F(ControlTest, TokenEnrollsOnceAndTheCredentialWorks) {
  std::vector<std::string> logged;
  // The sink captures logged by reference, so it is cleared right after the call, before any
  // ASSERT can return and leave it pointing at a destroyed vector.
  log::SetOutputForTest([&](std::string_view line) { logged.emplace_back(line); });
  std::string t = token();

  http::Response first = call(enrollCall(t, R"({"name":"phone"})"));
  log::SetOutputForTest({});
  ASSERT_EQ(first.Status, 201) << first.Body;
  Json reply = bodyJSON(first);
  EXPECT_EQ(keysOf(reply),
            (std::vector<std::string>{"credential", "device_credential", "device_id"}));
  std::string credential = reply["device_credential"].get<std::string>();
  // The reply carries the same 64-character credential under two keys.
  EXPECT_EQ(reply["credential"], credential);
  EXPECT_EQ(credential.size(), 64u);
  std::string id = reply["device_id"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("INFO device enrolled device=" + id + " name=phone"),
            std::string::npos)
      << logged.back();

  // Reusing the token is refused with 403, so a token enrolls only once.
  http::Response second = call(enrollCall(t, R"({"name":"phone"})"));
  EXPECT_EQ(second.Status, 403);
  EXPECT_EQ(second.Body, "{\"error\":\"token used or expired\"}\n");

  // A default call with the new credential as bearer succeeds, so the stored device can
  // authenticate.
  EXPECT_EQ(call({.headers = {{"Authorization", "Bearer " + credential}}}).Status, 200);
}

TEST_F(ControlTest, EnrollmentNeedsAKnownToken) {
  http::Response none = call(enrollCall(""));
  EXPECT_EQ(none.Status, 401);
  EXPECT_EQ(none.Body, "{\"error\":\"missing enrollment token\"}\n");

  http::Response unknown = call(enrollCall(std::string(48, 'a')));
  EXPECT_EQ(unknown.Status, 403);
  EXPECT_EQ(unknown.Body, "{\"error\":\"unknown token\"}\n");
  // Failed enrollments store no device.
  EXPECT_TRUE(store->Devices().empty());
}

TEST_F(ControlTest, IncompatibleAppDoesNotSpendTheToken) {
  std::string t = token();
  Call c = enrollCall(t);
  c.headers.emplace_back("X-Tindrel-App-Version", "0.0.1");
  // The 426 comes before the token is spent, so the retry without the header still enrolls with
  // it.
  EXPECT_EQ(call(c).Status, 426);
  EXPECT_EQ(call(enrollCall(t)).Status, 201);
}

TEST_F(ControlTest, EnrollmentBodyGivesTheNameOrNothing) {
  struct Case {
    std::string label;
    std::string body;
    std::string name;
  };
  // Every body enrolls with 201, and only the name differs. The name comes from the first JSON
  // value when that value is an object with a string name. Any failure gives an empty name instead
  // of an error. Nesting 100 deep parses but 100000 deep does not, and a body past the 1 MiB limit
  // checked below is cut short and so yields no name.
  const Case cases[] = {
      {"absent", "", ""},
      {"name", R"({"name":"pixel <8> & co"})", "pixel <8> & co"},
      {"unknown members", R"({"model":"x","name":"a","extra":[1,{"b":null}]})", "a"},
      {"white space around", " \r\n {\"name\":\"a\"} \n", "a"},
      {"trailing data after the first value", R"({"name":"a"} {"name":"b"} garbage)", "a"},
      {"braces inside strings", R"({"name":"}{\"]"})", "}{\"]"},
      {"malformed", R"({"name":"a")", ""},
      {"not JSON", "name=a", ""},
      {"not an object", R"(["name","a"])", ""},
      {"name of the wrong type", R"({"name":5})", ""},
      {"name null", R"({"name":null})", ""},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", ""},
      {"nesting",
       "{\"a\":" + std::string(100, '[') + std::string(100, ']') + ",\"name\":\"nested\"}",
       "nested"},
      {"deep nesting",
       "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"name\":\"deep\"}", ""},
      {"over the size limit", R"({"name":"big","pad":")" + std::string(2 << 20, 'x') + "\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // token() runs once per case, so each case spends a fresh token and devices.back() is the
    // device from that enrollment.
    http::Response w = call(enrollCall(token(), c.body));
    ASSERT_EQ(w.Status, 201) << w.Body;
    std::vector<store::Device> devices = store->Devices();
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices.back().Name, c.name);
  }
}

TEST_F(ControlTest, EnrollmentReadsAtMostOneMebibyte) {
  http::Request head = makeRequest(enrollCall(token()));
  // Only the head is dispatched, so the 1048576-byte limit the handler sets is checked without
  // sending a body.
  EXPECT_EQ(srv.Handler()(head).BodyLimit, size_t{1} << 20);
}

// The fields are public so that a test can turn the verifier off or make Discover fail between
// profile reads.
class FakeVerifier : public OIDCVerifier {
 public:
  bool enabled = true;
  Result<OIDCEndpoints> discovery = OIDCEndpoints{
      "https://id.example/auth", "https://id.example/token", "https://id.example/logout"};
  bool Enabled() const override { return enabled; }
  std::string Issuer() const override { return "https://id.example"; }
  std::string AppClientID() const override { return "tindrel-app"; }
  Result<OIDCEndpoints> Discover() override { return discovery; }
};

class FakeRuns : public RunStore {
 public:
  // Each field reappears in the profile's uploads section under a snake_case key.
  UploadPolicy Policy() const override {
    return {.Mode = "account",
            .MaxBytes = 2000000,
            .RetentionDays = 30,
            .MaxRunsPerDevice = 50,
            .MinAnonymization = "balanced"};
  }
};

class ProfileTest : public ControlTest {
 protected:
  // Enrolls a new device on each call and requests the default target with the given Host header.
  Json profile(std::string host = "probe.example:8443") {
    store::Device dev = enrolled();
    http::Response w = call({.headers = {auth(dev)}, .host = std::move(host)});
    EXPECT_EQ(w.Status, 200) << w.Body;
    return bodyJSON(w);
  }
};

TEST_F(ProfileTest, DocumentOfAServerWithNothingOptional) {
  store::Device dev = enrolled();
  http::Response w = call({.headers = {auth(dev)}});
  ASSERT_EQ(w.Status, 200);
  // With nothing optional set, the profile still lists one target taken from the Host header. Auth
  // is disabled, uploads are off as not configured, and the self-test results are null.
  EXPECT_EQ(
      w.Body,
      "{\"auth\":{\"enabled\":false},\"canary_zone\":\"\","
      "\"capabilities\":[\"udp-probe\",\"http-echo\"],"
      "\"compat\":{\"app_max\":\"1.0.0\",\"app_min\":\"0.2.0\",\"protocol_version\":\"1.0.1\","
      "\"schema_version\":\"1.0.0\"},"
      "\"limits\":{\"max_kbps\":50000,\"max_session_s\":900},\"name\":\"probe-1\","
      "\"next_pins\":[],\"pins\":[\"pin-sha256:AAAA+/==\"],\"profile_version\":1,"
      "\"server_selftest\":{\"mtu_ok\":null,\"sysctl_ok\":null},"
      "\"server_version\":\"v0.11.4\",\"source_url\":\"\","
      "\"targets\":[{\"id\":\"probe-1\",\"ip4\":\"probe.example\",\"stun_port\":3478,"
      "\"tcp_port\":8441,\"udp_port\":8442}],"
      "\"uploads\":{\"mode\":\"off\",\"reason\":\"not configured\"}}\n");
}

TEST_F(ProfileTest, TargetIP4ComesFromTheHostHeaderWhenNotConfigured) {
  struct Case {
    std::string host;
    std::optional<std::string> ip4;
  };
  // The port is stripped from the host but IPv6 brackets stay. ':8443' is kept whole, and an empty
  // Host leaves ip4 out. No case produces ip6 or an alt address.
  const Case cases[] = {
      {"probe.example:8443", "probe.example"},
      {"[2001:db8::1]:8443", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"probe.example", "probe.example"},
      {":8443", ":8443"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Json target = profile(c.host)["targets"][0];
    if (c.ip4) {
      EXPECT_EQ(target["ip4"], *c.ip4);
    } else {
      EXPECT_FALSE(target.contains("ip4"));
    }
    EXPECT_FALSE(target.contains("ip6"));
    EXPECT_FALSE(target.contains("ip4_alt"));
    EXPECT_FALSE(target.contains("ip6_alt"));
  }
}

TEST_F(ProfileTest, ConfiguredAddressesAndOptionalPartsAppear) {
  srv.IP4 = "203.0.113.5";
  srv.IP6 = "2001:db8::5";
  srv.IP6Alt = "2001:db8::6";
  srv.CanaryZone = "canary.example";
  // The pair maps to mtu_ok and sysctl_ok, in that order.
  srv.ProvenGood = [] { return std::pair{true, false}; };
  FakeRuns runs;
  srv.Runs = &runs;
  // An empty upper bound comes out as an empty app_max.
  auto range = compat::ParseRange("0.3.0", "");
  ASSERT_TRUE(range.has_value());
  srv.AppRange = *range;

  Json p = profile();
  EXPECT_EQ(CompactJSON(p["targets"]),
            "[{\"id\":\"probe-1\",\"ip4\":\"203.0.113.5\",\"ip6\":\"2001:db8::5\","
            "\"ip6_alt\":\"2001:db8::6\",\"stun_port\":3478,\"tcp_port\":8441,\"udp_port\":8442}]");
  EXPECT_EQ(p["canary_zone"], "canary.example");
  EXPECT_EQ(CompactJSON(p["server_selftest"]), "{\"mtu_ok\":true,\"sysctl_ok\":false}");
  EXPECT_EQ(CompactJSON(p["uploads"]),
            "{\"mode\":\"account\",\"max_bytes\":2000000,\"retention_days\":30,"
            "\"max_runs_per_device\":50,\"min_anonymization\":\"balanced\"}");
  EXPECT_EQ(p["compat"]["app_min"], "0.3.0");
  EXPECT_EQ(p["compat"]["app_max"], "");
}

TEST_F(ProfileTest, AuthDescribesTheAppSignIn) {
  FakeVerifier oidc;
  srv.OIDC = &oidc;
  EXPECT_EQ(CompactJSON(profile()["auth"]),
            "{\"authorization_endpoint\":\"https://id.example/auth\","
            "\"client_id\":\"tindrel-app\",\"enabled\":true,"
            "\"end_session_endpoint\":\"https://id.example/logout\","
            "\"flow\":\"authorization_code+pkce\",\"issuer\":\"https://id.example\","
            "\"redirect_uri\":\"tindrel://auth\",\"scopes\":\"openid profile email\","
            "\"token_endpoint\":\"https://id.example/token\"}");

  // When discovery fails, auth stays enabled and reports the error, but all three endpoints are
  // left out.
  oidc.discovery = Fail("discovery: connection refused");
  Json auth = profile()["auth"];
  EXPECT_EQ(auth["discovery_error"], "discovery: connection refused");
  EXPECT_EQ(auth["enabled"], true);
  EXPECT_FALSE(auth.contains("authorization_endpoint"));
  EXPECT_FALSE(auth.contains("token_endpoint"));
  EXPECT_FALSE(auth.contains("end_session_endpoint"));

  oidc.enabled = false;
  EXPECT_EQ(CompactJSON(profile()["auth"]), "{\"enabled\":false}");
}

TEST_F(ControlTest, TLSReferenceListsTheChainWithoutCredential) {
  // The reference is served without a credential, with each DER entry base64-encoded next to the
  // fixture's pin.
  srv.CertChain = {std::string("\x30\x82\x01", 3), "second"};
  http::Response w = call({.target = "/v1/tls-reference"});
  ASSERT_EQ(w.Status, 200);
  EXPECT_EQ(w.Body, "{\"chain_der\":[\"MIIB\",\"" + Base64Encode("second") +
                        "\"],\"pin_sha256\":\"AAAA+/==\"}\n");
}

}  // namespace
}  // namespace tindrel::control
