// The countdown timer on the event loop.

#include <gtest/gtest.h>

#include <chrono>

#include "common/EventLoop.h"
#include "common/Timer.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the loop for `span`, returning the times at which Timeout was raised.
std::vector<Clock::duration> RunLoop(Timer& timer, Clock::duration span) {
  // Times count from the start of the loop, slightly after StartTimer, which is why the tests
  // allow a little less than the full interval. The handler refers to locals here, so the timer
  // must not fire with it after the return.
  std::vector<Clock::duration> raised;
  const auto start = Clock::now();
  timer.Timeout = [&] { raised.push_back(Clock::now() - start); };
  EventLoop().restart();
  EventLoop().run_for(std::chrono::duration_cast<std::chrono::milliseconds>(span));
  return raised;
}

// The type must be set before StartTimer, which works out the ticks. Type 2 with interval 3 gives
// 6 ticks of 30 seconds, so three minutes.
TEST(Timer, CountsTicksByType) {
  struct Case {
    int32_t type, interval, tickLength, ticks;
  } cases[] = {{0, 250, 250, 1}, {1, 2, 1000, 2}, {2, 3, 30000, 6}};
  for (const auto& c : cases) {
    Timer timer;
    timer.TimerType = c.type;
    timer.StartTimer(c.interval);
    EXPECT_EQ(timer.TickLengthMs(), c.tickLength) << c.type;
    EXPECT_EQ(timer.TicksRemaining(), c.ticks) << c.type;
    EXPECT_TRUE(timer.Enabled());
  }
}

TEST(Timer, MillisecondCountdownRaisesTimeoutOnce) {
  Timer timer;
  timer.StartTimer(50);
  // 300 ms would be room for several rounds of 50 ms, so a single entry shows that the countdown
  // does not repeat.
  auto raised = RunLoop(timer, 300ms);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_GE(raised[0], 45ms);
  EXPECT_FALSE(timer.Enabled());
}

TEST(Timer, SecondsCountdownFiresAfterItsTicks) {
  Timer timer;
  timer.TimerType = 1;
  timer.StartTimer(2);
  auto raised = RunLoop(timer, 2600ms);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_GE(raised[0], 1900ms);
}

TEST(Timer, ZeroSecondsNeverRaisesTimeout) {
  Timer timer;
  timer.TimerType = 1;
  timer.StartTimer(0);
  // 1200 ms goes past the point where a first tick of one second would end.
  EXPECT_TRUE(RunLoop(timer, 1200ms).empty());
  timer.StopTimer();
}

TEST(Timer, StopAndDestructionSilenceAPendingCountdown) {
  Timer stopped;
  stopped.StartTimer(20);
  stopped.StopTimer();
  EXPECT_TRUE(RunLoop(stopped, 100ms).empty());
  bool raised = false;
  {
    Timer dropped;
    dropped.Timeout = [&] { raised = true; };
    // Destroyed with its countdown pending; the loop runs only afterwards, when a late callback
    // would set raised.
    dropped.StartTimer(20);
  }
  EventLoop().restart();
  EventLoop().run_for(100ms);
  EXPECT_FALSE(raised);
}

TEST(Timer, RestartFromItsOwnTimeout) {
  Timer timer;
  int count = 0;
  timer.Timeout = [&] {
    // The first start and two restarts from inside the handler make three timeouts; the third does
    // not start another.
    if (++count < 3) timer.StartTimer(10);
  };
  timer.StartTimer(10);
  EventLoop().restart();
  EventLoop().run_for(300ms);
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace quillmark
