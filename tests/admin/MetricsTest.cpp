// The host response histogram: a wait from a reply to the same host's next
// command string for that terminal, in buckets from a millisecond to ten
// seconds.

#include <gtest/gtest.h>

#include "common/Metrics.h"

namespace quillmark {
namespace {

TEST(Metrics, ResponsesFallInTheFirstBucketThatHoldsThem) {
  Metrics m;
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
  m.CommandArrived(&hostB, 5);
  m.CommandArrived(&hostA, 6);
  EXPECT_EQ(m.responseCount, 0u);
  m.CommandArrived(&hostA, 5);
  m.CommandArrived(&hostA, 5);
  EXPECT_EQ(m.responseCount, 1u);
  EXPECT_EQ(m.replies, 1u);
}

}  // namespace
}  // namespace quillmark
