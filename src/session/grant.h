#pragma once
// Grant: the permission for one server-initiated action to send traffic to a
// session's client, bounded by a byte budget, a rate ceiling and a lifetime.
// Shared by the session and the task that sends; its own lock guards the byte count.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "session/clock.h"

namespace tindrel::session {

// Reasons a grant refuses a send. Senders pass them on in their results.
inline constexpr std::string_view kRefusedExpired = "expired";
inline constexpr std::string_view kRefusedBudget = "budget";
inline constexpr std::string_view kRefusedRate = "rate";

struct Admission {
  bool Allowed = false;
  std::string_view Reason;  // a kRefused* text when refused, empty when allowed
};

class Grant {
 public:
  // Starts the grant now (by clock): the rate counts from here and nothing may
  // be sent after now + lifetime.
  Grant(std::string actionID, std::string dest, int64_t maxBytes, int64_t maxKbps,
        std::chrono::nanoseconds lifetime, Clock clock = {});

  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;

  const std::string ActionID;
  const std::string Dest;  // the client's data source when the grant was made
  const int64_t MaxBytes;
  const int64_t MaxKbps;
  const SysTime ExpiresAt;

  // Charges n bytes (n >= 0) when the grant allows them. Checks, in order:
  // expired, then over the byte budget, then over the rate (a burst of
  // max(1500, 0.1 s of rate) bytes plus the rate integrated since the start).
  // A refusal charges nothing. Safe from any thread.
  Admission TryAllow(int64_t n);
  // Bytes charged so far. Safe from any thread.
  int64_t Sent() const;

 private:
  Clock clock_;
  MonoTime started_;
  MonoTime deadline_;
  mutable std::mutex mu_;
  int64_t sentBytes_ = 0;  // Guarded by mu_.
};

}  // namespace tindrel::session
