#pragma once
// A hand-driven clock for session tests: wall and monotonic time move together.

#include <chrono>

#include "session/clock.h"

namespace tindrel::session {

struct FakeTime {
  SysTime wall = SysTime(std::chrono::seconds(1'800'000'000));
  MonoTime mono = MonoTime(std::chrono::seconds(5000));

  void Advance(std::chrono::nanoseconds d) {
    wall += std::chrono::duration_cast<SysTime::duration>(d);
    mono += std::chrono::duration_cast<MonoTime::duration>(d);
  }

  // The clock reads this object, which must outlive it.
  Clock MakeClock() {
    return Clock{[this] { return wall; }, [this] { return mono; }};
  }
};

}  // namespace tindrel::session
