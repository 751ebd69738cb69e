#include <gtest/gtest.h>

#include "cmd/assembly.h"
#include "cmd/errqueue.h"
#include "config/config.h"

namespace tindrel::cmd {
namespace {

TEST(Assembly, PublicControlURL) {
  config::Config cfg;
  cfg.PublicControlURL = "https://probe.example.org:8443///";
  EXPECT_EQ(publicControlURL(cfg), "https://probe.example.org:8443");
  cfg.PublicControlURL = "";
  // Only the first comma-separated listen address is used, and its brackets are kept.
  cfg.ControlListen = "[::]:8443, 10.0.0.1:8443";
  EXPECT_EQ(publicControlURL(cfg), "https://[::]:8443");
  cfg.ControlListen = "";
  EXPECT_EQ(publicControlURL(cfg), "");
}

TEST(Assembly, MustPortAndFirstPort) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{":8442", 8442}, {"[::1]:53", 53}, {"host", 0}, {"host:x", 0}, {"h:+5", 0},
               {"h:70000", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mustPort(c.in), c.want);
  }
  EXPECT_EQ(firstPort(""), 0);
  // Blanks around an entry are ignored, and only the first entry counts.
  EXPECT_EQ(firstPort(" :9, :10"), 9);
}

TEST(Assembly, FirstByFamily) {
  // Entries with no literal address are skipped. The mapped IPv6 form counts as IPv4 and comes
  // before 192.0.2.8.
  auto [v4, v6] = firstByFamily({":53", "ns.example:53", "[2001:db8::5]:53",
                                 "[::ffff:192.0.2.7]:53", "192.0.2.8:53", "[2001:db8::6]:53"});
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(v4->String(), "192.0.2.7");
  EXPECT_EQ(v6->String(), "2001:db8::5");
  auto [n4, n6] = firstByFamily({":53"});
  EXPECT_FALSE(n4 || n6);
}

TEST(Assembly, ControlHostDispatch) {
  struct Case {
    const char* host;
    const char* controlHostname;
    // Literal loopback addresses match with or without a port; the name localhost does not. The
    // configured hostname matches case-insensitively, with any port ignored, and an empty Host
    // never matches.
    bool control;
  } cases[] = {
      {"127.0.0.1:8444", "", true},     {"localhost:8444", "", false},
      {"[::1]:8444", "", true},         {"::1", "", true},
      {"PROBE.example.org", "probe.example.org", true},
      {"probe.example.org:8444", "probe.example.org", true},
      {"admin.example.org", "probe.example.org", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isControlHost(c.host, c.controlHostname), c.control);
  }
}

TEST(ErrorQueue, NeverBlocksWhenFull) {
  // With capacity 1, the second Put returns false at once. Signal then yields an event that
  // carries no error.
  ErrorQueue q(1);
  EXPECT_TRUE(q.Put(Error("first")));
  EXPECT_FALSE(q.Put(Error("second")));  // dropped, not blocked
  auto ev = q.Wait();
  ASSERT_TRUE(ev.err.has_value());
  EXPECT_EQ(ev.err->Text(), "first");
  q.Signal();
  EXPECT_FALSE(q.Wait().err.has_value());
}

}  // namespace
}  // namespace tindrel::cmd
