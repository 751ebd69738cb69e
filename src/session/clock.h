#pragma once
// The time sources of the session table and its grants. The running server uses
// the system clocks; tests substitute their own.

#include <chrono>
#include <functional>

#include "base/timefmt.h"

namespace tindrel::session {

using MonoTime = std::chrono::steady_clock::time_point;

struct Clock {
  // Wall clock: session epochs and expiry, grant expiry instants.
  std::function<SysTime()> Wall = [] { return std::chrono::system_clock::now(); };
  // Monotonic clock: how long a grant has run and when it runs out, so that a
  // step of the wall clock neither stretches nor cuts a send.
  std::function<MonoTime()> Mono = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace tindrel::session
