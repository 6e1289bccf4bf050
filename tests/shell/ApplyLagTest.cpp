#include <gtest/gtest.h>

#include "shell/Replication.h"

namespace quillmark {
namespace {

TEST(ApplyLag, ExactBelow64AndWithinAThirtySecondAbove) {
  struct Case {
    int64_t lag;
    int64_t low, high;  // what the quantile of that one change may say
  };
  const Case cases[] = {{-5, 0, 0},         {0, 0, 0},           {1, 1, 1},          {63, 63, 63},
                        {64, 64, 65},       {1000, 1000, 1031},  {20000, 20000, 20479}, {1'000'000, 1'000'000, 1'031'249},
                        {INT32_MAX, INT32_MAX, INT32_MAX}, {int64_t{1} << 40, INT32_MAX, INT32_MAX}};
  for (const Case& c : cases) {
    ApplyLag lag;
    lag.Add(c.lag);
    SCOPED_TRACE(c.lag);
    EXPECT_EQ(lag.Count(), 1u);
    EXPECT_GE(lag.Quantile(0.99), c.low);
    EXPECT_LE(lag.Quantile(0.99), c.high);
    // Never above the largest seen.
    EXPECT_LE(lag.Quantile(0.99), lag.Max());
  }
}

TEST(ApplyLag, QuantilesOfARoundAndAFreshOneAfterClear) {
  ApplyLag lag;
  EXPECT_EQ(lag.Quantile(0.99), 0);
  // 98 fast changes, one slow, one very slow.
  for (int i = 0; i < 98; ++i) lag.Add(40);
  lag.Add(15000);
  lag.Add(250000);
  EXPECT_EQ(lag.Count(), 100u);
  EXPECT_EQ(lag.Quantile(0.5), 40);
  EXPECT_EQ(lag.Max(), 250000);
  EXPECT_GE(lag.Quantile(0.99), 15000);
  EXPECT_LE(lag.Quantile(0.99), 15000 + 15000 / 32);
  EXPECT_EQ(lag.Quantile(1.0), 250000);
  lag.Clear();
  EXPECT_EQ(lag.Count(), 0u);
  EXPECT_EQ(lag.Max(), 0);
  lag.Add(7);
  EXPECT_EQ(lag.Quantile(0.99), 7);
}

}  // namespace
}  // namespace quillmark
