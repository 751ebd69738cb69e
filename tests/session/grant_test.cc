/*
 * Tests how a Grant admits sends, with expiry checked first, then the total byte budget, then the
 * rate. Time is driven by FakeTime. Also tests how Session::NewGrant fills in its destination and
 * caps the wanted values. TryAllow either charges the bytes to Sent or refuses with a reason
 * string and charges nothing.
 */
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "session/grant.h"
#include "session/session.h"
#include "fake_clock.h"

namespace tindrel::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kByteCap = 8388608;
constexpr int64_t kKbpsCap = 50000;

// Dereferences the parse result, so callers must pass a valid IP literal.
AddrPort addrPort(std::string_view ip, uint16_t port) { return AddrPort{*IPAddr::Parse(ip), port}; }

TEST(Grant, RefusesExpiredThenBudgetThenRate) {
  struct Case {
    std::string name;
    int64_t maxBytes;
    int64_t maxKbps;
    std::chrono::nanoseconds wait;  // before the send
    int64_t n;
    std::string_view want;  // empty: allowed
  };
  // At 8 kbps the rate is 1000 bytes per second, so a tenth of a second allows only 100 bytes, yet
  // 1500 passes and 1501 does not. The allowed burst is therefore the larger of one 1500-byte
  // packet and a tenth of a second of rate. At 800 kbps that tenth is 10000 bytes, so 10001 is
  // refused. A send at exactly 30 seconds is still allowed.
  const std::vector<Case> cases = {
      {"expired wins over budget and rate", 100, 8, seconds(31), 1000, kRefusedExpired},
      {"expired wins over an affordable send", 100000, 8, seconds(31), 1, kRefusedExpired},
      {"budget wins over rate", 1000, 8, {}, 2000, kRefusedBudget},
      {"budget even when the rate allows", 1000, 8, {}, 1001, kRefusedBudget},
      {"rate", 100000, 8, {}, 1501, kRefusedRate},
      {"burst of one full packet", 100000, 8, {}, 1500, {}},
      {"burst of a tenth of a second", 100000, 800, {}, 10000, {}},
      {"over a tenth of a second", 100000, 800, {}, 10001, kRefusedRate},
      {"whole budget", 1000, 8, {}, 1000, {}},
      {"at the expiry instant", 1000, 8, seconds(30), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    Grant g("0011223344556677", "198.51.100.7:40000", c.maxBytes, c.maxKbps, seconds(30),
            t.MakeClock());
    t.Advance(c.wait);
    Admission a = g.TryAllow(c.n);
    EXPECT_EQ(a.Allowed, c.want.empty());
    EXPECT_EQ(a.Reason, c.want);
    // A refused send charges nothing to Sent.
    EXPECT_EQ(g.Sent(), a.Allowed ? c.n : 0);
  }
}

TEST(Grant, RateAllowanceGrowsWithTime) {
  FakeTime t;
  Grant g("0011223344556677", "198.51.100.7:40000", 2500, 8, seconds(30), t.MakeClock());
  // 1500 bytes spend the whole burst at 8 kbps. Each 500 ms then restores 500 bytes, which the
  // next send spends exactly, reaching the 2500-byte budget.
  EXPECT_TRUE(g.TryAllow(1500).Allowed);
  EXPECT_EQ(g.TryAllow(1).Reason, kRefusedRate);
  t.Advance(milliseconds(500));
  EXPECT_TRUE(g.TryAllow(500).Allowed);
  EXPECT_EQ(g.TryAllow(1).Reason, kRefusedRate);
  t.Advance(milliseconds(500));
  EXPECT_TRUE(g.TryAllow(500).Allowed);
  EXPECT_EQ(g.Sent(), 2500);
  t.Advance(seconds(10));
  // Ten more seconds refill the rate allowance, but the budget is spent, so the refusal reason is
  // now budget.
  EXPECT_EQ(g.TryAllow(1).Reason, kRefusedBudget);
  EXPECT_EQ(g.Sent(), 2500);
}

TEST(Grant, ExpiresAtIsTheWallInstantPlusTheLifetime) {
  FakeTime t;
  Grant g("0011223344556677", "x", 1, 1, seconds(30), t.MakeClock());
  // ExpiresAt is fixed at construction from the wall side of the clock.
  EXPECT_EQ(g.ExpiresAt, t.wall + seconds(30));
}

TEST(Grant, HugeChargesAreRefusedWithoutOverflow) {
  FakeTime t;
  // With a budget of INT64_MAX, adding another INT64_MAX to the 1000 already sent would overflow a
  // 64-bit sum. The budget refusal shows the check does not wrap around into an allowed send.
  Grant g("0011223344556677", "x", INT64_MAX, 8, seconds(30), t.MakeClock());
  ASSERT_TRUE(g.TryAllow(1000).Allowed);
  EXPECT_EQ(g.TryAllow(INT64_MAX).Reason, kRefusedBudget);
  EXPECT_EQ(g.Sent(), 1000);
}

class NewGrantTest : public ::testing::Test {
 protected:
  FakeTime t;
  // t is declared before s, so the clock handed to the session reads a FakeTime that is already
  // built and outlives s.
  Session s{"00112233445566778899aabbccddeeff", std::string(32, 'k'), t.wall, t.wall + seconds(900),
            "dev", IPAddr{}, t.MakeClock()};
};

TEST_F(NewGrantTest, NeedsADataSource) {
  // A new session has no data source yet, so there is no destination and NewGrant returns null.
  EXPECT_EQ(s.NewGrant("0011223344556677", 0, 0, kByteCap, kKbpsCap, seconds(30)), nullptr);
}

TEST_F(NewGrantTest, DestIsTheLatestDataSource) {
  struct Case {
    std::string_view ip;
    uint16_t port;
    std::string_view dest;
  };
  // Dest comes from the most recently noted source. IPv6 addresses are bracketed, and a v4-mapped
  // address keeps its IPv6 form rather than being shown as plain IPv4.
  const Case cases[] = {
      {"198.51.100.7", 40000, "198.51.100.7:40000"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::ffff:198.51.100.7", 40000, "[::ffff:198.51.100.7]:40000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    s.NoteDataSource(addrPort(c.ip, c.port));
    auto g = s.NewGrant("0011223344556677", 0, 0, kByteCap, kKbpsCap, seconds(30));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Dest, c.dest);
    EXPECT_EQ(g->ActionID, "0011223344556677");
    EXPECT_EQ(g->ExpiresAt, t.wall + seconds(30));
  }
}

TEST_F(NewGrantTest, WantedValuesAreCapped) {
  struct Case {
    int64_t want;
    int64_t got;
  };
  // A wanted value of zero or below becomes the cap, as does any value above it. Values at or
  // under the cap are kept as given.
  const Case byteCases[] = {{0, kByteCap}, {-5, kByteCap}, {kByteCap + 1, kByteCap},
                            {1000, 1000}, {kByteCap, kByteCap}};
  const Case kbpsCases[] = {{0, kKbpsCap}, {-1, kKbpsCap}, {kKbpsCap + 1, kKbpsCap}, {64, 64}};
  s.NoteDataSource(addrPort("198.51.100.7", 40000));
  for (const Case& c : byteCases) {
    SCOPED_TRACE("bytes " + std::to_string(c.want));
    EXPECT_EQ(s.NewGrant("a", c.want, 0, kByteCap, kKbpsCap, seconds(30))->MaxBytes, c.got);
  }
  for (const Case& c : kbpsCases) {
    SCOPED_TRACE("kbps " + std::to_string(c.want));
    EXPECT_EQ(s.NewGrant("a", 0, c.want, kByteCap, kKbpsCap, seconds(30))->MaxKbps, c.got);
  }
}

}  // namespace
}  // namespace tindrel::session
