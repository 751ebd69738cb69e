#pragma once
// Keyed token buckets. Each key ("ip:" plus an address text, "cred:" plus a
// credential or device ID) has its own bucket that refills at a fixed rate up
// to a fixed burst. One lock, mu_, guards every bucket and the sweep time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tindrel::ratelimit {

using Time = std::chrono::steady_clock::time_point;
// Returns the current instant. The running server uses the monotonic clock,
// so a step of the wall clock never adds or removes tokens.
using Clock = std::function<Time()>;

// The answer to one request for tokens. Wait is how long the caller would
// have to wait for them when refused, in whole nanoseconds rounded toward
// zero, and 0 when allowed.
// The most buckets one limiter keeps. Keys come from clients (a source
// address, a presented credential), so a flood of fresh keys must not grow the
// map for the minute or two until the next sweep.
inline constexpr std::size_t kMaxBuckets = std::size_t{1} << 16;

struct Decision {
  bool Allowed = true;
  std::chrono::nanoseconds Wait{0};
};

class Limiter {
 public:
  // rate is tokens added per second; burst is the bucket capacity and the
  // tokens of a new bucket. An empty clock means the monotonic clock.
  // maxBuckets bounds the map: when it is full, buckets that are full of
  // tokens again are dropped (at most once a second; this changes no
  // decision), and a new key that still finds no room is refused.
  Limiter(double rate, double burst, Clock now = {}, std::size_t maxBuckets = kMaxBuckets);

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // AllowN(key, 1). Safe from any thread.
  Decision Allow(std::string_view key);
  // Takes n tokens from the key's bucket if it holds that many. A refused
  // request takes nothing. Constant work apart from the sweep of idle
  // buckets, which runs at most once a minute; looking up a key that has a
  // bucket allocates nothing. Safe from any thread.
  Decision AllowN(std::string_view key, double n);

  double Rate() const { return rate_; }
  double Burst() const { return burst_; }
  // The number of buckets currently kept. Safe from any thread.
  std::size_t BucketCount() const;

 private:
  struct bucket {
    double tokens = 0;
    Time last;
  };
  // Hashes std::string and std::string_view alike, so lookups need no copy.
  struct keyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  void sweepLocked(Time now);
  // Makes room for a new bucket if the map is full; false when there is none.
  bool roomLocked(Time now);

  const double rate_;
  const double burst_;
  const Clock now_;
  const std::size_t maxBuckets_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, bucket, keyHash, std::equal_to<>> buckets_;  // Guarded by mu_.
  Time lastSweep_{};                                                           // Guarded by mu_.
  Time lastPrune_{};  // when full buckets were last dropped for room. Guarded by mu_.
};

// A limiter that is absent (nullptr, its setting is 0) allows everything.
inline Decision AllowN(Limiter* limiter, std::string_view key, double n) {
  return limiter != nullptr ? limiter->AllowN(key, n) : Decision{};
}
inline Decision Allow(Limiter* limiter, std::string_view key) { return AllowN(limiter, key, 1); }

// The "Retry-After" value of a request charged to two keys: the larger wait
// in whole seconds, rounded down, plus 1.
int64_t RetryAfterSeconds(std::chrono::nanoseconds waitA, std::chrono::nanoseconds waitB);

}  // namespace tindrel::ratelimit
