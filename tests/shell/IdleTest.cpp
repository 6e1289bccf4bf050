// The sweep's decision: elapsed time on the steady clock against the
// timeout in minutes, for every value the setting can hold.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "shell/StayUp.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(IdleTooLong, ComparesElapsedTimeWithTheTimeout) {
  struct Case {
    Steady::duration idle;
    int32_t minutes;
    bool swept;
  } cases[] = {
      {29min, 30, false},
      {31min, 30, true},
      {30min, 30, false},
      {30min + 1ms, 30, true},
      {0s, 1, false},
      {2min, 1, true},
      // An operator's "never": no overflow, nobody swept, even after years.
      {24h * 365 * 100, 200000000, false},
      {24h * 365 * 250, INT32_MAX, false},
      {Steady::duration::max() / 2, 200000000, false},
  };
  const Steady::time_point now = Steady::time_point{} + 24h * 365 * 280;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.idle).count());
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(IdleTooLong(now - c.idle, c.minutes, now), c.swept);
  }
}

TEST(IdleTooLong, CountsFromTheLastTouchNotFromTheWallClock) {
  // The same steady instants give the same answer, whatever the wall clock
  // reads meanwhile: only steady time points go in.
  const Steady::time_point touched = Steady::now();
  EXPECT_FALSE(IdleTooLong(touched, 30, touched + 29min));
  EXPECT_TRUE(IdleTooLong(touched, 30, touched + 31min));
}

}  // namespace
}  // namespace quillmark
