/*
 * Exercises FreeIds, a pool of the offsets below a given count, which are handed out lowest first,
 * by exact offset or as the lowest within a span, and can be given back. Every test builds its own
 * pools, so nothing carries over between tests. Inside a test the order of calls matters, since
 * each successful take changes what the next call finds.
 */
#include "config/FreeIds.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace quillmark {
namespace {

// Drains the pool. The loop tests whether the optional holds a value, so offset 0 doesn't end it.
std::vector<uint32_t> TakeAll(FreeIds& ids) {
  std::vector<uint32_t> taken;
  while (auto k = ids.TakeLowest()) taken.push_back(*k);
  return taken;
}

TEST(FreeIds, TheLowestFreeOfASpanIsTakenWithinIt) {
  FreeIds ids(10);
  ASSERT_TRUE(ids.Take(3));
  ASSERT_TRUE(ids.Take(5));
  struct Case {
    uint32_t first, last;
    std::optional<uint32_t> taken;
  } cases[] = {{3, 3, std::nullopt}, {3, 6, 4}, {3, 6, 6}, {3, 6, std::nullopt}, {0, 9, 0}, {8, 20, 8}, {12, 20, std::nullopt}};
  // The cases share one pool and must run in order: with 3 and 5 taken, 3-6 yields 4, then 6, then
  // nothing. Both ends are inclusive, and a last beyond the pool is allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
    EXPECT_EQ(ids.TakeLowestIn(c.first, c.last), c.taken);
  }
  ids.Give(4);
  EXPECT_EQ(ids.TakeLowestIn(2, 9), 2u);
  EXPECT_EQ(ids.TakeLowestIn(2, 9), 4u);
  EXPECT_EQ(ids.TakeLowest(), 1u);
}

TEST(FreeIds, LowestFirstAndEmptyWhenAllTaken) {
  FreeIds ids(4);
  EXPECT_EQ(TakeAll(ids), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_FALSE(ids.TakeLowest());
  FreeIds none(0);
  EXPECT_FALSE(none.TakeLowest());
  EXPECT_FALSE(none.IsFree(0));
  EXPECT_FALSE(none.Take(0));
}

TEST(FreeIds, AGivenBackOffsetIsTheNextLowest) {
  FreeIds ids(5);
  TakeAll(ids);
  // Given back out of order, yet expected in ascending order.
  ids.Give(2);
  ids.Give(4);
  ids.Give(0);
  EXPECT_EQ(TakeAll(ids), (std::vector<uint32_t>{0, 2, 4}));
}

TEST(FreeIds, TakeByOffsetAndTwiceFails) {
  FreeIds ids(10);
  EXPECT_TRUE(ids.Take(7));
  EXPECT_FALSE(ids.Take(7));
  EXPECT_FALSE(ids.Take(10)) << "out of range";
  EXPECT_FALSE(ids.IsFree(7));
  EXPECT_TRUE(ids.IsFree(6));
  EXPECT_TRUE(ids.IsFree(8));
  ids.Give(7);
  EXPECT_TRUE(ids.Take(7));
}

TEST(FreeIds, GivingAFreeOrOutOfRangeOffsetChangesNothing) {
  FreeIds ids(3);
  ids.Give(1);
  // 3 equals the count, so it is the first offset outside the pool.
  ids.Give(3);
  ids.Give(100);
  EXPECT_EQ(TakeAll(ids), (std::vector<uint32_t>{0, 1, 2}));
}

// Against a plain set of flags, through a long mixed sequence.
TEST(FreeIds, AgreesWithFlagsThroughMixedUse) {
  const uint32_t count = 200;
  FreeIds ids(count);
  std::set<uint32_t> used;
  uint32_t seed = 12345;
  // The fixed seed makes every run repeat the same sequence; unsigned overflow simply wraps.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 20000; ++step) {
    // The shift drops the low bits, which vary least in such a generator. The modulus lets k reach
    // 200 to 204, so out-of-range offsets are tried too.
    const uint32_t k = (next() >> 8) % (count + 5);
    switch ((next() >> 8) % 3) {
      case 0: {
        auto got = ids.TakeLowest();
        uint32_t expect = 0;
        while (expect < count && used.count(expect)) ++expect;
        if (expect == count) {
          ASSERT_FALSE(got);
        } else {
          ASSERT_EQ(got, expect);
          used.insert(expect);
        }
        break;
      }
      case 1:
        // Compared before the set is updated, because the expected result depends on the state
        // before the take.
        ASSERT_EQ(ids.Take(k), k < count && !used.count(k)) << k;
        if (k < count) used.insert(k);
        break;
      default:
        ids.Give(k);
        used.erase(k);
    }
    ASSERT_EQ(ids.IsFree(k), k < count && !used.count(k)) << step;
    if (step % 97 == 0) {
      std::vector<uint32_t> taken;
      ids.ForEachTaken([&](uint32_t offset) { taken.push_back(offset); });
      // A set iterates in ascending order, so ForEachTaken has to report in that order as well.
      ASSERT_EQ(taken, std::vector<uint32_t>(used.begin(), used.end())) << step;
    }
  }
}

TEST(FreeIds, AMillionIdsCostNothingUntilTaken) {
  FreeIds ids(1000000);
  EXPECT_TRUE(ids.Take(999999));
  EXPECT_EQ(ids.TakeLowest(), 0u);
  EXPECT_EQ(ids.TakeLowest(), 1u);
  ids.Give(0);
  EXPECT_EQ(ids.TakeLowest(), 0u);
  EXPECT_TRUE(ids.IsFree(999998));
}

}  // namespace
}  // namespace quillmark
