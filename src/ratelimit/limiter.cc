#include "ratelimit/limiter.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tindrel::ratelimit {

namespace {

constexpr std::chrono::seconds kSweepInterval{60};
constexpr double kMinIdleSeconds = 60;
// How often a full map may be walked for room; the walk is what bounds the
// work a flood of fresh keys can cause.
constexpr std::chrono::seconds kPruneInterval{1};

Time monotonicNow() { return std::chrono::steady_clock::now(); }

double secondsOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Limiter::Limiter(double rate, double burst, Clock now, std::size_t maxBuckets)
    : rate_(rate),
      burst_(burst),
      now_(now ? std::move(now) : Clock(monotonicNow)),
      maxBuckets_(maxBuckets) {}

Decision Limiter::Allow(std::string_view key) { return AllowN(key, 1); }

Decision Limiter::AllowN(std::string_view key, double n) {
  std::lock_guard lock(mu_);
  Time now = now_();
  sweepLocked(now);

  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (!roomLocked(now)) {
      // Refused like an empty bucket: worth asking again once room may be made.
      return Decision{false, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 kPruneInterval - (now - lastPrune_))};
    }
    it = buckets_.emplace(std::string(key), bucket{burst_, now}).first;
  }
  bucket& b = it->second;
  // An injected clock may step back; elapsed time is never negative and
  // last never moves back, so no interval is counted twice.
  if (now > b.last) {
    b.tokens = std::min(burst_, b.tokens + secondsOf(now - b.last) * rate_);
    b.last = now;
  }

  if (n <= b.tokens) {
    b.tokens -= n;
    return Decision{};
  }
  double wait = (n - b.tokens) / rate_ * 1e9;
  // Converting a double beyond int64's range is undefined; such waits (a
  // tiny rate, a cost far above the burst) are "never" for any caller.
  constexpr double kMaxWait = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (!(wait < kMaxWait)) {
    return Decision{false, std::chrono::nanoseconds::max()};
  }
  return Decision{false, std::chrono::nanoseconds(static_cast<int64_t>(wait))};
}

std::size_t Limiter::BucketCount() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

void Limiter::sweepLocked(Time now) {
  if (now - lastSweep_ < kSweepInterval) {
    return;
  }
  lastSweep_ = now;
  // A bucket left alone this long is full again, so dropping it changes no
  // decision: the next request with its key starts from a full bucket.
  double idle = kMinIdleSeconds;
  if (rate_ > 0) {
    idle = std::max(idle, burst_ / rate_);
  }
  std::erase_if(buckets_,
                [&](const auto& entry) { return secondsOf(now - entry.second.last) > idle; });
}

bool Limiter::roomLocked(Time now) {
  if (buckets_.size() < maxBuckets_) {
    return true;
  }
  if (now - lastPrune_ < kPruneInterval) {
    return false;
  }
  lastPrune_ = now;
  // A bucket whose refill has reached the burst holds what a new one would.
  std::erase_if(buckets_, [&](const auto& entry) {
    const bucket& b = entry.second;
    double elapsed = now > b.last ? secondsOf(now - b.last) : 0;
    return b.tokens + elapsed * rate_ >= burst_;
  });
  return buckets_.size() < maxBuckets_;
}

int64_t RetryAfterSeconds(std::chrono::nanoseconds waitA, std::chrono::nanoseconds waitB) {
  auto wait = std::max(waitA, waitB);
  return std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
}

}  // namespace tindrel::ratelimit
