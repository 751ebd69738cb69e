/*
 * Meters one action's sends: the constructor fixes the wall-clock expiry and the monotonic start
 * and deadline, and TryAllow checks each request against these and the running byte count under
 * mu_.
 */
#include "session/grant.h"

#include <algorithm>
#include <cassert>

namespace tindrel::session {

namespace {

// One full-size packet: the smallest burst any grant allows.
constexpr double kMinBurstBytes = 1500;
// The burst is this many seconds' worth of the rate.
constexpr double kBurstSeconds = 0.1;

}  // namespace

// ExpiresAt is declared before clock_, so it is initialised first and reads the parameter clock
// before that clock is moved.
Grant::Grant(std::string actionID, std::string dest, int64_t maxBytes, int64_t maxKbps,
             std::chrono::nanoseconds lifetime, Clock clock)
    : ActionID(std::move(actionID)),
      Dest(std::move(dest)),
      MaxBytes(maxBytes),
      MaxKbps(maxKbps),
      ExpiresAt(clock.Wall() + std::chrono::duration_cast<SysTime::duration>(lifetime)),
      clock_(std::move(clock)),
      started_(clock_.Mono()),
      deadline_(started_ + std::chrono::duration_cast<MonoTime::duration>(lifetime)) {}

Admission Grant::TryAllow(int64_t n) {
  assert(n >= 0);
  MonoTime now = clock_.Mono();
  std::lock_guard lock(mu_);
  if (now > deadline_) {
    return {false, kRefusedExpired};
  }
  int64_t total = 0;
  if (__builtin_add_overflow(sentBytes_, n, &total) || total > MaxBytes) {
    return {false, kRefusedBudget};
  }
  // Kbps times 125 gives bytes per second: 8000 kbps is 1,000,000 B/s, a 100,000-byte burst, and
  // 600,000 bytes allowed after 0.5 s.
  double rate = 125.0 * static_cast<double>(MaxKbps);  // bytes per second
  double elapsed = std::chrono::duration<double>(now - started_).count();
  double allowance = std::max(kMinBurstBytes, kBurstSeconds * rate) + elapsed * rate;
  if (static_cast<double>(total) > allowance) {
    return {false, kRefusedRate};
  }
  sentBytes_ = total;
  return {true, {}};
}

int64_t Grant::Sent() const {
  std::lock_guard lock(mu_);
  return sentBytes_;
}

}  // namespace tindrel::session
