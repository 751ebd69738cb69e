/*
 * Tests Session::CheckSeq, the replay check that accepts each sequence number at most once. A
 * number is accepted only if it is new and no more than 1023 below the highest number seen. The
 * table cases cover duplicates, the exact edge of the window, forward jumps that shift or clear
 * the window, gaps left by a jump, and the top of the uint32 range, where there is no wraparound.
 * A second test feeds a long stream with adjacent pairs swapped and checks that none are lost.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "session/session.h"

namespace tindrel::session {
namespace {

Session freshSession() {
  return Session("00112233445566778899aabbccddeeff", std::string(32, 'k'), SysTime{}, SysTime{},
                 "dev", IPAddr{});
}

// Each step pairs a sequence number with whether CheckSeq should accept it at that point in the
// case.
TEST(ReplayWindow, AcceptsEachNumberOnceWithinTheWindow) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, bool>> steps;  // seq, accepted
  };
  // Edge example: after 2000 the window covers 977 to 2000, because 2000 - 977 = 1023, so 976 is
  // too old. A jump of 1024 from 0 puts 0 outside the window but leaves 1 inside it, unseen. After
  // UINT32_MAX, 0 counts as far below the window, not as the next number.
  const std::vector<Case> cases = {
      {"fresh session", {{0, true}, {0, false}, {5, true}, {3, true}, {3, false}}},
      {"in order", {{1, true}, {2, true}, {3, true}, {4, true}, {2, false}, {4, false}}},
      {"highest repeated", {{2000, true}, {2000, false}}},
      {"exactly at the edge", {{2000, true}, {976, false}, {977, true}, {977, false}}},
      {"far jump clears the window",
       {{10, true}, {5000, true}, {3977, true}, {3976, false}, {10, false}, {4999, true}}},
      {"jump of 1023 keeps the oldest bit", {{0, true}, {1023, true}, {0, false}, {1, true}}},
      {"jump of 1024 clears everything", {{0, true}, {1024, true}, {0, false}, {1, true}}},
      {"numbers skipped by a jump stay fresh", {{1, true}, {3, true}, {2, true}, {2, false}}},
      {"no wrap at the top",
       {{UINT32_MAX, true}, {0, false}, {UINT32_MAX, false}, {UINT32_MAX - 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh session so that window state from one case does not carry into the
    // next.
    Session s = freshSession();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i) + " seq " + std::to_string(c.steps[i].first));
      EXPECT_EQ(s.CheckSeq(c.steps[i].first), c.steps[i].second);
    }
  }
}

// Each lower number arrives one step after its higher neighbour, always inside the window, so all
// 10000 are accepted.
TEST(ReplayWindow, SlidingWindowAcceptsEveryNumberOfAShuffledStream) {
  // Reordering within the window loses nothing: pairs arrive swapped.
  Session s = freshSession();
  for (uint32_t base = 0; base < 10000; base += 2) {
    EXPECT_TRUE(s.CheckSeq(base + 1));
    EXPECT_TRUE(s.CheckSeq(base));
  }
  // The stream ended at 9999, and both final numbers have already been seen, so both repeats are
  // refused.
  EXPECT_FALSE(s.CheckSeq(9998));
  EXPECT_FALSE(s.CheckSeq(9999));
}

}  // namespace
}  // namespace tindrel::session
