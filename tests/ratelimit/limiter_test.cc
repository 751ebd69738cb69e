#include "ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tindrel::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A clock that moves only when the test says so.
struct FakeClock {
  Time now = Time{} + std::chrono::hours(1);
  Clock Fn() {
    return [this] { return now; };
  }
};

// The session limiter at its default of 10 per minute.
Limiter sessionsPerMinute(FakeClock& clock, double perMinute = 10) {
  return Limiter(perMinute / 60, perMinute, clock.Fn());
}

// How many requests in a row the key gets before the first refusal.
int allowedInARow(Limiter& l, std::string_view key) {
  int n = 0;
  while (n < 1000 && l.Allow(key).Allowed) {
    n++;
  }
  return n;
}

// Both keys are always charged, as the control API does for each request.
struct Charge {
  Decision cred;
  Decision ip;
  bool Allowed() const { return cred.Allowed && ip.Allowed; }
};
Charge charge(Limiter& l, const std::string& bearer, const std::string& ip) {
  Charge c;
  c.cred = l.Allow("cred:" + bearer);
  c.ip = l.Allow("ip:" + ip);
  return c;
}

TEST(Limiter, EleventhSessionInAMinuteIsRefusedWithRetryAfterSeven) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(charge(l, "tok", "192.0.2.7").Allowed());
  }
  Charge c = charge(l, "tok", "192.0.2.7");
  EXPECT_FALSE(c.cred.Allowed);
  EXPECT_FALSE(c.ip.Allowed);
  EXPECT_EQ(c.cred.Wait, seconds(6));
  EXPECT_EQ(RetryAfterSeconds(c.cred.Wait, c.ip.Wait), 7);
}

TEST(Limiter, BucketIsFullAgainAfterOneMinute) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  ASSERT_EQ(allowedInARow(l, "cred:tok"), 10);
  clock.now += seconds(60);
  EXPECT_EQ(allowedInARow(l, "cred:tok"), 10);
}

TEST(Limiter, RefillsOneTokenEverySixSecondsAndNeverPastTheBurst) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  ASSERT_EQ(allowedInARow(l, "k"), 10);
  clock.now += seconds(3);
  Decision half = l.Allow("k");
  EXPECT_FALSE(half.Allowed);
  EXPECT_EQ(half.Wait, seconds(3));

  clock.now += seconds(3);
  EXPECT_TRUE(l.Allow("k").Allowed);
  EXPECT_FALSE(l.Allow("k").Allowed);

  clock.now += std::chrono::hours(1);
  EXPECT_EQ(allowedInARow(l, "k"), 10);
}

TEST(Limiter, CallersBehindOneAddressShareItsBucket) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  int allowed = 0;
  for (int i = 0; i < 20; i++) {
    if (charge(l, i % 2 == 0 ? "alice" : "bob", "198.51.100.1").Allowed()) {
      allowed++;
    }
  }
  EXPECT_EQ(allowed, 10);
  // A third caller from another address is unaffected.
  EXPECT_TRUE(charge(l, "carol", "198.51.100.2").Allowed());
}

TEST(Limiter, RefusalOnOneKeyStillSpendsTheOther) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(charge(l, "alice", "198.51.100.1").Allowed());
  }
  // Alice's credential is spent; from a fresh address she is refused, but
  // that address pays a token all the same.
  for (int i = 0; i < 10; i++) {
    Charge c = charge(l, "alice", "203.0.113.9");
    EXPECT_FALSE(c.Allowed());
    EXPECT_TRUE(c.ip.Allowed);
  }
  EXPECT_FALSE(l.Allow("ip:203.0.113.9").Allowed);
}

TEST(Limiter, RefusedRequestKeepsTheTokens) {
  FakeClock clock;
  Limiter l(125'000, 1500, clock.Fn());  // 1 Mbit/s in bytes
  EXPECT_TRUE(l.AllowN("ip:192.0.2.1", 1000).Allowed);
  Decision big = l.AllowN("ip:192.0.2.1", 1000);
  EXPECT_FALSE(big.Allowed);
  EXPECT_EQ(big.Wait, milliseconds(4));  // 500 bytes short at 125 bytes per ms
  EXPECT_TRUE(l.AllowN("ip:192.0.2.1", 500).Allowed);
  EXPECT_FALSE(l.AllowN("ip:192.0.2.1", 1).Allowed);
}

TEST(Limiter, WaitIsWholeNanosecondsRoundedTowardZero) {
  struct Case {
    double rate;
    double burst;
    double n;
    nanoseconds wait;
  };
  const Case cases[] = {
      {3, 0, 1, nanoseconds(333'333'333)},    // 1/3 s
      {1.5, 0, 1, nanoseconds(666'666'666)},  // 2/3 s
      {7, 0, 2, nanoseconds(285'714'285)},    // 2/7 s
      {1, 0, 1, seconds(1)},
      {10.0 / 60, 0, 1, seconds(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " n " << c.n);
    FakeClock clock;
    Limiter l(c.rate, c.burst, clock.Fn());
    Decision d = l.AllowN("k", c.n);
    EXPECT_FALSE(d.Allowed);
    EXPECT_EQ(d.Wait, c.wait);
  }
}

TEST(Limiter, WaitBeyondTheClockRangeSaturates) {
  FakeClock clock;
  Limiter l(1e-12, 1, clock.Fn());
  Decision d = l.AllowN("k", 1e9);
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Wait, nanoseconds::max());
}

TEST(Limiter, AbsentLimiterAllowsEverything) {
  for (int i = 0; i < 1000; i++) {
    Decision d = AllowN(nullptr, "ip:192.0.2.1", 1e12);
    ASSERT_TRUE(d.Allowed);
    ASSERT_EQ(d.Wait, nanoseconds(0));
  }
  EXPECT_TRUE(Allow(nullptr, "cred:").Allowed);
}

TEST(Limiter, SweepRemovesBucketsIdleBeyondAMinute) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  ASSERT_EQ(allowedInARow(l, "cred:a"), 10);
  clock.now += seconds(30);
  ASSERT_TRUE(l.Allow("cred:b").Allowed);
  EXPECT_EQ(l.BucketCount(), 2u);

  clock.now += seconds(31);  // a idle 61 s, b idle 31 s
  ASSERT_TRUE(l.Allow("cred:b").Allowed);
  EXPECT_EQ(l.BucketCount(), 1u);

  // The removed key starts over with a full bucket, as it would have anyway.
  EXPECT_EQ(allowedInARow(l, "cred:a"), 10);
}

TEST(Limiter, SweepRunsAtMostOnceAMinute) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  ASSERT_TRUE(l.Allow("a").Allowed);  // the first request sweeps
  clock.now += seconds(50);
  ASSERT_TRUE(l.Allow("x").Allowed);
  clock.now += seconds(10);
  ASSERT_TRUE(l.Allow("a").Allowed);  // sweeps again; x idle only 10 s
  EXPECT_EQ(l.BucketCount(), 2u);

  clock.now += seconds(59);
  ASSERT_TRUE(l.Allow("a").Allowed);  // x idle 69 s, but no sweep is due
  EXPECT_EQ(l.BucketCount(), 2u);

  clock.now += seconds(1);
  ASSERT_TRUE(l.Allow("a").Allowed);
  EXPECT_EQ(l.BucketCount(), 1u);
}

TEST(Limiter, IdleLimitStretchesToTheFullRefillTime) {
  FakeClock clock;
  Limiter l(1, 120, clock.Fn());  // refills completely in 120 s
  ASSERT_TRUE(l.AllowN("a", 120).Allowed);
  clock.now += seconds(90);
  ASSERT_TRUE(l.Allow("b").Allowed);
  EXPECT_EQ(l.BucketCount(), 2u);  // a idle 90 s: not yet full, kept
  // Its 90 tokens are still owed to it, not a fresh 120.
  EXPECT_FALSE(l.AllowN("a", 91).Allowed);

  clock.now += seconds(121);
  ASSERT_TRUE(l.Allow("b").Allowed);
  EXPECT_EQ(l.BucketCount(), 1u);
}

TEST(Limiter, ClockSteppingBackNeitherTakesNorGivesTokens) {
  FakeClock clock;
  Limiter l(1, 2, clock.Fn());
  ASSERT_TRUE(l.AllowN("k", 2).Allowed);
  clock.now -= seconds(10);
  EXPECT_FALSE(l.Allow("k").Allowed);
  clock.now += seconds(10);  // back where it was: no time has passed
  EXPECT_FALSE(l.Allow("k").Allowed);
  clock.now += seconds(1);
  EXPECT_TRUE(l.Allow("k").Allowed);
}

TEST(Limiter, FullMapRefusesNewKeysUntilBucketsAreFullAgain) {
  FakeClock clock;
  Limiter l(10.0 / 60, 10, clock.Fn(), 4);
  for (const char* key : {"k0", "k1", "k2", "k3"}) {
    ASSERT_TRUE(l.Allow(key).Allowed);
  }
  Decision refused = l.Allow("k4");
  EXPECT_FALSE(refused.Allowed);
  EXPECT_EQ(refused.Wait, seconds(1));
  EXPECT_TRUE(l.Allow("k0").Allowed);  // keys already kept are served as before
  clock.now += milliseconds(500);
  EXPECT_EQ(l.Allow("k4").Wait, milliseconds(500));
  EXPECT_EQ(l.BucketCount(), 4u);

  clock.now += milliseconds(5500);  // k1..k3 are full again, k0 is not
  EXPECT_TRUE(l.Allow("k4").Allowed);
  EXPECT_EQ(l.BucketCount(), 2u);
  EXPECT_EQ(allowedInARow(l, "k0"), 9);  // its spent token is still owed
  EXPECT_EQ(allowedInARow(l, "k1"), 10);
}

TEST(Limiter, FloodOfFreshKeysKeepsTheMapBounded) {
  FakeClock clock;
  Limiter l = sessionsPerMinute(clock);
  for (std::size_t i = 0; i < kMaxBuckets + 1000; i++) {
    l.Allow("cred:" + std::to_string(i));
  }
  EXPECT_EQ(l.BucketCount(), kMaxBuckets);
}

TEST(Limiter, ConcurrentCallersGetExactlyTheBurst) {
  FakeClock clock;
  Limiter l(1, 1000, clock.Fn());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        if (l.Allow("ip:192.0.2.1").Allowed) {
          allowed++;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(allowed.load(), 1000);
}

TEST(RetryAfterSeconds, IsWholeSecondsOfTheLargerWaitPlusOne) {
  struct Case {
    nanoseconds a;
    nanoseconds b;
    int64_t want;
  };
  const Case cases[] = {
      {milliseconds(5900), nanoseconds(0), 6},
      {seconds(6), nanoseconds(0), 7},
      {nanoseconds(0), seconds(6), 7},
      {milliseconds(5900), seconds(6), 7},
      {seconds(6) - nanoseconds(1), nanoseconds(0), 6},
      {nanoseconds(0), nanoseconds(0), 1},
      {nanoseconds(1), nanoseconds(0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.count() << " ns, " << c.b.count() << " ns");
    EXPECT_EQ(RetryAfterSeconds(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace tindrel::ratelimit
