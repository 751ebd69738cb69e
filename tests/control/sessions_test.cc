// Session creation and deletion, and the observations document.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/netaddr.h"
#include "fixture.h"
#include "session/session.h"

namespace tindrel::control {
namespace {

class SessionsTest : public ControlTest {
 protected:
  // Creates a session over the API and returns its ID.
  std::string open(const store::Device& dev, std::string remote = "192.0.2.10:50000") {
    http::Response w = call({.method = "POST",
                             .target = "/v1/sessions",
                             .headers = {auth(dev)},
                             .remote = std::move(remote)});
    EXPECT_EQ(w.Status, 201) << w.Body;
    return bodyJSON(w).value("session_id", "");
  }
  http::Response observations(const store::Device& dev, const std::string& id) {
    return call({.target = "/v1/sessions/" + id + "/observations", .headers = {auth(dev)}});
  }
  http::Response remove(const store::Device& dev, const std::string& id) {
    return call({.method = "DELETE", .target = "/v1/sessions/" + id, .headers = {auth(dev)}});
  }
};

TEST_F(SessionsTest, NewSessionReplyCarriesIDSaltEpochAndLifetime) {
  store::Device dev = enrolled();
  http::Response w = call({.method = "POST", .target = "/v1/sessions", .headers = {auth(dev)}});
  ASSERT_EQ(w.Status, 201);
  Json reply = bodyJSON(w);
  EXPECT_EQ(keysOf(reply),
            (std::vector<std::string>{"epoch", "expires_s", "key_salt", "session_id"}));
  std::string id = reply["session_id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::optional<std::string> salt = Base64Decode(reply["key_salt"].get<std::string>());
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(salt->size(), 16u);
  std::string epoch = reply["epoch"].get<std::string>();
  EXPECT_EQ(epoch.size(), 20u) << epoch;
  EXPECT_EQ(epoch.back(), 'Z');
  int64_t expires = reply["expires_s"].get<int64_t>();
  EXPECT_TRUE(expires == 899 || expires == 900) << expires;

  std::shared_ptr<session::Session> s = sessions.ByID(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Device, dev.ID);
  EXPECT_EQ(s->ControlSource.String(), "192.0.2.10");
}

TEST_F(SessionsTest, ControlSourceFollowsTheConnection) {
  store::Device dev = enrolled();
  std::shared_ptr<session::Session> v6 = sessions.ByID(open(dev, "[2001:db8::5]:4000"));
  ASSERT_NE(v6, nullptr);
  EXPECT_TRUE(v6->ControlSource.Is6());
  EXPECT_EQ(v6->ControlSource.String(), "2001:db8::5");

  std::shared_ptr<session::Session> odd = sessions.ByID(open(dev, "@unix-socket"));
  ASSERT_NE(odd, nullptr);
  EXPECT_FALSE(odd->ControlSource.Valid());
}

TEST_F(SessionsTest, SessionRoutesNeedADeviceCredential) {
  store::Device dev = enrolled();
  std::string id = open(dev);
  store::Device nobody;
  nobody.Credential = "nope";
  for (const http::Response& w :
       {call({.method = "POST", .target = "/v1/sessions", .headers = {auth(nobody)}}),
        remove(nobody, id), observations(nobody, id)}) {
    EXPECT_EQ(w.Status, 401);
    EXPECT_EQ(w.Body, "{\"error\":\"unknown credential\"}\n");
  }
  EXPECT_NE(sessions.ByID(id), nullptr);
}

TEST_F(SessionsTest, AnotherDevicesSessionLooksMissing) {
  store::Device owner = enrolled("owner");
  store::Device other = enrolled("other");
  std::string id = open(owner);

  http::Response foreign = observations(other, id);
  http::Response random = observations(other, std::string(32, 'a'));
  EXPECT_EQ(foreign.Status, 404);
  EXPECT_EQ(foreign.Body, "{\"error\":\"no such session\"}\n");
  EXPECT_EQ(random.Status, foreign.Status);
  EXPECT_EQ(random.Body, foreign.Body);

  // Deleting it is not an error and leaves it alone.
  http::Response del = remove(other, id);
  EXPECT_EQ(del.Status, 204);
  EXPECT_TRUE(del.Body.empty());
  EXPECT_EQ(observations(owner, id).Status, 200);

  EXPECT_EQ(remove(owner, id).Status, 204);
  http::Response gone = observations(owner, id);
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Body, "{\"error\":\"no such session\"}\n");
  EXPECT_EQ(remove(owner, id).Status, 204) << "deleting twice is fine";
  EXPECT_EQ(remove(owner, "short").Status, 204);
}

TEST_F(SessionsTest, ObservationsOfAQuietSession) {
  store::Device dev = enrolled();
  http::Response w = observations(dev, open(dev));
  ASSERT_EQ(w.Status, 200);
  EXPECT_EQ(w.Body,
            "{\"connect_back\":null,\"dns_canary\":null,\"tcp\":null,\"throughput\":null,"
            "\"throughput_up\":{\"bytes\":0,\"kbps\":0,\"packets\":0,\"span_ms\":0},"
            "\"udp\":{\"packets\":null,\"packets_seen\":0,\"trains\":[]}}\n");
}

TEST_F(SessionsTest, ObservationsGatherEveryRecordOfTheSession) {
  store::Device dev = enrolled();
  std::string id = open(dev);
  std::shared_ptr<session::Session> s = sessions.ByID(id);
  ASSERT_NE(s, nullptr);

  std::vector<std::string> tcpAsked, canaryAsked;
  srv.TCPRecent = [&](const std::string& addr) {
    tcpAsked.push_back(addr);
    return Json::array({Json{{"src", addr}}});
  };
  srv.CanaryQueries = [&](const std::string& prefix) {
    canaryAsked.push_back(prefix);
    return Json::array({"q"});
  };

  s->RecordUDP(7, 100, 90, "192.0.2.10:4000", 64, 1);
  s->RecordTrainPacket(5, 0, 1000, 1200, 57, 46, 2);
  s->RecordTrainPacket(5, 1, 2000, 1200, 58, 255, 255);
  s->CountUpstream(1000, 0);
  s->CountUpstream(1000, 10'000'000);
  s->RecordConnectBack("aaaaaaaaaaaaaaaa", "connected", 1.5);
  s->RecordThroughput("bbbbbbbbbbbbbbbb", 10, 12000, 1000, 96, "duration");

  Json doc = bodyJSON(observations(dev, id));
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"connect_back", "dns_canary", "tcp",
                                                   "throughput", "throughput_up", "udp"}));
  EXPECT_EQ(doc["udp"]["packets_seen"], 1);
  ASSERT_EQ(doc["udp"]["packets"].size(), 1u);
  EXPECT_EQ(doc["udp"]["packets"][0]["seq"], 7);
  EXPECT_EQ(CompactJSON(doc["udp"]["trains"]),
            "[{\"dscp\":[46,255],\"ecn\":[2,255],\"packets_received\":2,\"seq\":[0,1],"
            "\"size\":[1200,1200],\"t_rx_ns\":[1000,2000],\"train_id\":5,\"truncated\":false,"
            "\"ttl\":[57,58]}]");
  EXPECT_EQ(CompactJSON(doc["throughput_up"]),
            "{\"bytes\":2000,\"kbps\":1600,\"packets\":2,\"span_ms\":10}");
  ASSERT_EQ(doc["connect_back"].size(), 1u);
  EXPECT_EQ(doc["connect_back"][0]["result"], "connected");
  ASSERT_EQ(doc["throughput"].size(), 1u);
  EXPECT_EQ(doc["tcp"][0]["src"], "192.0.2.10");
  EXPECT_EQ(CompactJSON(doc["dns_canary"]), "[\"q\"]");
  EXPECT_EQ(canaryAsked, std::vector<std::string>{id.substr(0, 16)});

  // Once data-plane packets arrive, their source address is the client's.
  s->NoteDataSource(*ParseAddrPort("[::ffff:198.51.100.9]:5000"));
  EXPECT_EQ(bodyJSON(observations(dev, id))["tcp"][0]["src"], "198.51.100.9");
  EXPECT_EQ(tcpAsked, (std::vector<std::string>{"192.0.2.10", "198.51.100.9"}));
}

TEST_F(SessionsTest, TCPRecordsAreNullWithoutAnyClientAddress) {
  store::Device dev = enrolled();
  std::string id = open(dev, "not-an-address");
  bool asked = false;
  srv.TCPRecent = [&](const std::string&) {
    asked = true;
    return Json::array();
  };
  EXPECT_TRUE(bodyJSON(observations(dev, id))["tcp"].is_null());
  EXPECT_FALSE(asked);
}

TEST_F(SessionsTest, OneUpstreamPacketHasNoSpan) {
  store::Device dev = enrolled();
  std::string id = open(dev);
  sessions.ByID(id)->CountUpstream(1000, 5);
  EXPECT_EQ(CompactJSON(bodyJSON(observations(dev, id))["throughput_up"]),
            "{\"bytes\":1000,\"kbps\":0,\"packets\":1,\"span_ms\":0}");
}

}  // namespace
}  // namespace tindrel::control
