#pragma once
// The time sources of the session table and its grants. The running server uses
// the system clocks; tests substitute their own.

#include <chrono>
#include <functional>

#include "base/timefmt.h"

namespace tindrel::session {

using MonoTime = std::chrono::steady_clock::time_point;

struct Clock {
  // Wall clock: the instants sessions and grants report (Epoch, Expires, ExpiresAt).
  std::function<SysTime()> Wall = [] { return std::chrono::system_clock::now(); };
  // Monotonic clock: when a session or a grant runs out and how long a grant
  // has run, so that a step of the wall clock neither stretches nor cuts them.
  std::function<MonoTime()> Mono = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace tindrel::session
