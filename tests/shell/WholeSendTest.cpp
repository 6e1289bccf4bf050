// A whole state sent over many turns while the sessions change: at every
// step each session the standby holds is exactly the active's, each one it
// does not hold is still to come, and at the end the copies are equal.
// Changes are folded in order (state * 31 + change), so one lost, applied
// twice or out of order shows.

#include "shell/WholeSend.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace quillmark {
namespace {

using Model = std::map<int32_t, uint64_t>;

uint64_t Fold(uint64_t state, uint64_t change) { return state * 31 + change; }

struct Pair {
  Model active, standby;
  std::vector<int32_t> order;  // the active's registry order
  WholeSend whole;

  void Begin() {
    standby.clear();
    whole.Begin(order);
  }
  // What the active sends as the change is made, and what the standby does with it.
  void Change(int32_t id, uint64_t change) {
    active[id] = Fold(active[id], change);
    if (whole.Pending(id)) return;
    ASSERT_TRUE(standby.count(id)) << "a change sent for a session the standby lacks is lost there";
    standby[id] = Fold(standby[id], change);
  }
  void Start(int32_t id, uint64_t state) {
    if (!active.count(id)) order.push_back(id);
    active[id] = state;
    whole.Sent(id);
    standby[id] = state;
  }
  void End(int32_t id) {
    if (!whole.Pending(id)) standby.erase(id);
    whole.Sent(id);
    active.erase(id);
    std::erase(order, id);
  }
  void AskedFor(int32_t id) {
    whole.Sent(id);
    if (active.count(id))
      standby[id] = active[id];
    else
      standby.erase(id);
  }
  // A turn of at most `most` sessions; true when the whole state has ended.
  bool Turn(size_t most) {
    for (size_t n = 0; n < most; ++n) {
      const std::optional<int32_t> id = whole.Next();
      if (!id) {
        whole.Finish();
        return true;
      }
      if (active.count(*id)) standby[*id] = active[*id];
    }
    return false;
  }
  void Check(unsigned seed, int step) const {
    for (const auto& [id, state] : active) {
      if (whole.Pending(id)) {
        EXPECT_FALSE(standby.count(id)) << "seed " << seed << " step " << step << " id " << id;
        continue;
      }
      ASSERT_TRUE(standby.count(id)) << "seed " << seed << " step " << step << " id " << id;
      EXPECT_EQ(standby.at(id), state) << "seed " << seed << " step " << step << " id " << id;
    }
    for (const auto& [id, state] : standby)
      EXPECT_TRUE(active.count(id)) << "seed " << seed << " step " << step << " ended id " << id;
  }
};

TEST(WholeSend, ChangesDuringAWholeStateAreNeitherLostNorAppliedTwice) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    Pair pair;
    for (int32_t id = 1; id <= 30; ++id) pair.Start(id, random());
    pair.Begin();
    int wholes = 0;
    for (int step = 0; step < 2000 && !::testing::Test::HasFailure(); ++step) {
      const int32_t id = static_cast<int32_t>(random() % 40) + 1;
      switch (random() % 10) {
        case 0:
          pair.Start(id, random());  // a new session, or a takeover of one
          break;
        case 1:
          if (pair.active.count(id)) pair.End(id);
          break;
        case 2:
          if (random() % 4 == 0) pair.AskedFor(id);
          break;
        case 3:
          if (random() % 20 == 0) pair.Begin();  // the standby asks for the whole state again
          break;
        case 4:
        case 5:
          if (pair.whole.UnderWay() && pair.Turn(random() % 3 + 1)) {
            ++wholes;
            EXPECT_EQ(pair.standby, pair.active) << "seed " << seed << " step " << step;
          }
          break;
        default:
          if (pair.active.count(id)) pair.Change(id, random());
      }
      pair.Check(seed, step);
      if (!pair.whole.UnderWay() && random() % 50 == 0) pair.Begin();
    }
    while (pair.whole.UnderWay()) pair.Turn(2);
    EXPECT_EQ(pair.standby, pair.active) << "seed " << seed;
    EXPECT_GT(wholes, 0) << "seed " << seed;
  }
}

TEST(WholeSend, EachSessionGoesOnceInRegistryOrderUnlessSentOutOfTurn) {
  WholeSend whole;
  EXPECT_FALSE(whole.UnderWay());
  EXPECT_FALSE(whole.Pending(1));
  whole.Begin({5, 3, 9, 7});
  EXPECT_TRUE(whole.UnderWay());
  EXPECT_TRUE(whole.Pending(9));
  whole.Sent(9);  // started again, or asked for
  EXPECT_FALSE(whole.Pending(9));
  std::vector<int32_t> sent;
  while (const auto id = whole.Next()) sent.push_back(*id);
  EXPECT_EQ(sent, (std::vector<int32_t>{5, 3, 7}));
  EXPECT_TRUE(whole.UnderWay());  // until its end has been sent
  whole.Finish();
  EXPECT_FALSE(whole.UnderWay());
  EXPECT_FALSE(whole.Pending(5));
}

}  // namespace
}  // namespace quillmark
