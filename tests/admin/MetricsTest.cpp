// The host response histogram: a wait from a reply to the same host's next
// command string for that terminal, in buckets from a millisecond to ten
// seconds.

#include <gtest/gtest.h>

#include "common/Metrics.h"

namespace quillmark {
namespace {

// Waits enter a Metrics in two ways: straight in as seconds through ObserveResponse, or by pairing
// ReplySent with a later CommandArrived. The tests then read the public counters. The others pin
// how times are written as text and where the process start time may lie.
TEST(Metrics, ResponsesFallInTheFirstBucketThatHoldsThem) {
  Metrics m;
  // 0.001 and 10.0 sit exactly on a bound and count in its bucket, so bounds are inclusive. 31.0
  // is past the last bound and goes to the extra entry at the back.
  for (double s : {0.0005, 0.001, 0.002, 0.7, 10.0, 31.0}) m.ObserveResponse(s);
  EXPECT_EQ(m.responseCounts[0], 2u);   // <= 1 ms
  EXPECT_EQ(m.responseCounts[1], 1u);   // <= 2.5 ms
  EXPECT_EQ(m.responseCounts[9], 1u);   // <= 1 s
  EXPECT_EQ(m.responseCounts[12], 1u);  // <= 10 s
  EXPECT_EQ(m.responseCounts.back(), 1u);
  EXPECT_EQ(m.responseCount, 6u);
}

TEST(Metrics, OnlyTheHostThatWasAnsweredEndsTheWaitAndOnlyOnce) {
  Metrics m;
  int hostA = 0, hostB = 0;
  m.ReplySent(&hostA, 5);
  // A wait is keyed by host address and terminal number together, so neither a match on 5 alone
  // nor on hostA alone ends it.
  m.CommandArrived(&hostB, 5);
  m.CommandArrived(&hostA, 6);
  EXPECT_EQ(m.responseCount, 0u);
  m.CommandArrived(&hostA, 5);
  m.CommandArrived(&hostA, 5);
  EXPECT_EQ(m.responseCount, 1u);
  EXPECT_EQ(m.replies, 1u);
}

TEST(Metrics, SecondsAreWrittenToTheMillisecondAndNeverRounded) {
  const struct {
    int64_t milliseconds;
    const char* text;
  } cases[] = {{0, "0.000"}, {7, "0.007"}, {1712345678042, "1712345678.042"}, {1712345678999, "1712345678.999"},
               {-1500, "-1.500"}};
  for (const auto& c : cases) EXPECT_EQ(MillisecondsAsSeconds(c.milliseconds), c.text) << c.milliseconds;
  EXPECT_EQ(SecondsText(0.0015), "0.001500");
  EXPECT_EQ(SecondsText(123456789.25), "123456789.250000");
}

TEST(Metrics, TheStartTimeIsTheProcessStartToTheMillisecond) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(ProcessStartMilliseconds(), now);
  // The lower limit assumes the test process has run for less than an hour.
  EXPECT_GT(ProcessStartMilliseconds(), now - 3'600'000);
}

}  // namespace
}  // namespace quillmark
