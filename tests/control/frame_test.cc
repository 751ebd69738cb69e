// The frame every route shares: bearer credentials, routing, the app-version
// gate, the rate limiter and JSON replies.

#include "control/frame.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "fixture.h"
#include "ratelimit/limiter.h"

namespace tindrel::control {
namespace {

const std::string kUnknownCredential = "{\"error\":\"unknown credential\"}\n";

TEST_F(ControlTest, BearerSchemeIsExactAndCredentialIsTrimmed) {
  store::Device dev = enrolled();
  struct Case {
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"Bearer " + dev.Credential, 200},
      {"Bearer   " + dev.Credential + "  ", 200},
      {"bearer " + dev.Credential, 401},
      {"BEARER " + dev.Credential, 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer  ", 401},
      {"Basic " + dev.Credential, 401},
      {dev.Credential, 401},
      {"Bearer " + dev.Credential + "x", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    http::Response w = call({.headers = {{"Authorization", c.authorization}}});
    EXPECT_EQ(w.Status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(w.Body, kUnknownCredential);
    }
  }
  EXPECT_EQ(call({}).Body, kUnknownCredential) << "no Authorization at all";
}

TEST_F(ControlTest, RouterAnswersUnknownPathsAndWrongMethodsWithPlainPages) {
  store::Device dev = enrolled();
  http::Response put = call({.method = "PUT", .headers = {auth(dev)}});
  EXPECT_EQ(put.Status, 405);
  EXPECT_EQ(put.Header.Get("Allow"), "GET, HEAD");

  http::Response missing = call({.target = "/v1/nothing", .headers = {auth(dev)}});
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Header.Get("Content-Type").find("application/json"), std::string::npos);

  http::Response head = call({.method = "HEAD", .headers = {auth(dev)}});
  EXPECT_EQ(head.Status, 200);

  http::Response getEcho = call({.target = "/v1/echo"});
  EXPECT_EQ(getEcho.Status, 405);
  EXPECT_EQ(getEcho.Header.Get("Allow"), "POST");
}

TEST_F(ControlTest, JSONRepliesKeepHTMLCharactersAndEndInOneNewline) {
  srv.Name = "a<b>&c";
  store::Device dev = enrolled();
  http::Response w = call({.headers = {auth(dev)}});
  ASSERT_EQ(w.Status, 200);
  EXPECT_EQ(w.Header.Get("Content-Type"), "application/json");
  EXPECT_NE(w.Body.find("\"name\":\"a<b>&c\""), std::string::npos) << w.Body;
  ASSERT_GE(w.Body.size(), 2u);
  EXPECT_EQ(w.Body.back(), '\n');
  EXPECT_NE(w.Body[w.Body.size() - 2], '\n');
  EXPECT_EQ(w.Body.find('\n'), w.Body.size() - 1) << "compact: no other line break";
}

class GateTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    log::SetOutputForTest([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override { log::SetOutputForTest({}); }

  std::vector<std::string> logged;
};

TEST_F(GateTest, RefusesAnOldAppOnSessionsButNotOnTheProfile) {
  store::Device dev = enrolled();
  std::pair<std::string, std::string> old{"X-Tindrel-App-Version", "0.1.9"};

  EXPECT_EQ(call({.headers = {auth(dev), old}}).Status, 200);

  http::Response w =
      call({.method = "POST", .target = "/v1/sessions", .headers = {auth(dev), old}});
  EXPECT_EQ(w.Status, 426);
  EXPECT_EQ(w.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body,
            "{\"accepts_app\":\">= 0.2.0, < 1.0.0\",\"app_version\":\"0.1.9\","
            "\"error\":\"app 0.1.9 is older than this build supports (needs >= 0.2.0, < 1.0.0). "
            "Update the app.\",\"protocol_version\":\"1.0.1\",\"server_version\":\"v0.11.4\"}\n");
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("INFO refused incompatible app app_version=0.1.9 "
                               "accepts=\">= 0.2.0, < 1.0.0\" path=/v1/sessions"),
            std::string::npos)
      << logged.back();
}

TEST_F(GateTest, PassesVersionsInsideTheWindowAndUnusableOnes) {
  store::Device dev = enrolled();
  struct Case {
    std::string version;  // empty: no header
    int status;
  };
  const Case cases[] = {
      {"", 201},           {"not a version", 201}, {"0.2.0", 201}, {"0.9.99", 201},
      {"1.0.0-rc.1", 201}, {"1.0.0", 426},         {"0.1.9", 426},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Call req{.method = "POST", .target = "/v1/sessions", .headers = {auth(dev)}};
    if (!c.version.empty()) {
      req.headers.emplace_back("X-Tindrel-App-Version", c.version);
    }
    http::Response w = call(req);
    EXPECT_EQ(w.Status, c.status);
    if (c.version == "1.0.0") {
      EXPECT_EQ(bodyJSON(w)["error"],
                "app 1.0.0 is newer than this build supports (accepts >= 0.2.0, < 1.0.0). Update "
                "this side, or use a version of the app within that range.");
    }
  }
}

TEST_F(GateTest, ConfiguredWindowReplacesTheDefault) {
  store::Device dev = enrolled();
  auto range = compat::ParseRange("0.5.0", "");
  ASSERT_TRUE(range.has_value());
  srv.AppRange = *range;
  std::pair<std::string, std::string> v{"X-Tindrel-App-Version", "3.0.0"};
  EXPECT_EQ(call({.method = "POST", .target = "/v1/sessions", .headers = {auth(dev), v}}).Status,
            201);
  v.second = "0.4.0";
  http::Response w = call({.method = "POST", .target = "/v1/sessions", .headers = {auth(dev), v}});
  EXPECT_EQ(w.Status, 426);
  EXPECT_EQ(bodyJSON(w)["accepts_app"], ">= 0.5.0");
}

class LimitTest : public ControlTest {
 protected:
  ratelimit::Time now = ratelimit::Time() + std::chrono::hours(1);
  // "rate-sessions-per-min" 10, with a clock that stands still.
  ratelimit::Limiter limiter{10.0 / 60, 10, [this] { return now; }};

  void SetUp() override {
    ControlTest::SetUp();
    srv.RateSessions = &limiter;
  }
  http::Response newSession(const std::string& credential, std::string remote = "192.0.2.10:1",
                            std::string version = "") {
    Call c{.method = "POST", .target = "/v1/sessions", .remote = std::move(remote)};
    if (!credential.empty()) {
      c.headers.emplace_back("Authorization", "Bearer " + credential);
    }
    if (!version.empty()) {
      c.headers.emplace_back("X-Tindrel-App-Version", version);
    }
    return call(c);
  }
};

TEST_F(LimitTest, EleventhSessionInAMinuteIsRefusedWithRetryAfter) {
  store::Device dev = enrolled();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(newSession(dev.Credential).Status, 201) << i;
  }
  http::Response w = newSession(dev.Credential);
  EXPECT_EQ(w.Status, 429);
  EXPECT_EQ(w.Header.Get("Retry-After"), "7");
  EXPECT_EQ(w.Body, "{\"error\":\"rate limited\",\"retry_after_s\":7}\n");

  now += std::chrono::minutes(1);
  EXPECT_EQ(newSession(dev.Credential).Status, 201);
}

TEST_F(LimitTest, LimiterCountsBeforeTheCredentialIsChecked) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(newSession("not-a-credential").Status, 401) << i;
  }
  EXPECT_EQ(newSession("not-a-credential").Status, 429);
  // The address bucket is spent too, so a valid device behind it waits as well.
  store::Device dev = enrolled();
  EXPECT_EQ(newSession(dev.Credential).Status, 429);
  EXPECT_EQ(newSession(dev.Credential, "198.51.100.7:1").Status, 201);
}

TEST_F(LimitTest, IncompatibleAppIsRefusedBeforeTheLimiterCounts) {
  store::Device dev = enrolled();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(newSession(dev.Credential, "192.0.2.10:1", "0.1.0").Status, 426) << i;
  }
  EXPECT_EQ(limiter.BucketCount(), 0u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(newSession(dev.Credential).Status, 201) << i;
  }
}

TEST_F(LimitTest, OverlongBearerTextsShareOneBucketPerText) {
  std::string longText(5000, 'x');
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(newSession(longText, "198.51.100." + std::to_string(i) + ":1").Status, 401);
  }
  EXPECT_EQ(newSession(longText, "198.51.100.99:1").Status, 429);
  EXPECT_EQ(newSession(std::string(5000, 'y'), "198.51.100.98:1").Status, 401);
}

TEST(Frame, RemoteIPDropsPortAndBrackets) {
  struct Case {
    std::string remote;
    std::string ip;
  };
  const Case cases[] = {
      {"192.0.2.1:443", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"no-port-here", "no-port-here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    http::Request r;
    r.RemoteAddr = c.remote;
    EXPECT_EQ(remoteIP(r), c.ip);
  }
}

TEST(Frame, RandomIDsAreDistinctLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    std::string id = randomID();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Frame, TimeoutIsFoundThroughWrapping) {
  Error timedOut("connect: timed out", std::make_error_code(std::errc::timed_out));
  EXPECT_TRUE(isTimeout(timedOut));
  EXPECT_TRUE(isTimeout(Wrap("connect back", timedOut)));
  EXPECT_FALSE(
      isTimeout(Error("connection refused", std::make_error_code(std::errc::connection_refused))));
  EXPECT_FALSE(isTimeout(Error("plain")));
}

}  // namespace
}  // namespace tindrel::control
