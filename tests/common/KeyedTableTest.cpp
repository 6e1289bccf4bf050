/*
 * Tests a table that finds values by key and walks them in order of addition. Most of the effort
 * goes into walks whose visitor changes the table: removed entries must not be visited later,
 * added ones wait for the next walk, and a removed value must not die under its visitor. Small
 * helpers turn a table into its key sequence and a failure into its number, so that expectations
 * can be written as plain lists and integers.
 */
#include "common/KeyedTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Error.h"

namespace quillmark {
namespace {

using Keys = std::vector<std::string>;

Keys Walk(KeyedTable<int>& t) {
  Keys seen;
  t.ForEach([&](const std::string& k, int&) { seen.push_back(k); });
  return seen;
}

// Values are 1, 2, 3 and so on in key order. A case in WalkUnderChange relies on "b" holding 2.
void Fill(KeyedTable<int>& t, const Keys& keys) {
  int n = 0;
  for (const auto& k : keys) t.Add(k, ++n);
}

// Gives 0 when f does not throw an Error. Exceptions of other types pass through and fail the
// test.
int NumberOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Number();
  }
  return 0;
}

// "10" before "9" and "z" before "a" rule out both numeric and alphabetic sorting. A key that is
// removed and added again goes to the end instead of its old place.
TEST(KeyedTable, KeepsOrderOfAdditionNotOfKeys) {
  KeyedTable<int> t;
  Fill(t, {"z", "a", "m", "10", "9"});
  EXPECT_EQ(Walk(t), (Keys{"z", "a", "m", "10", "9"}));
  t.Remove("a");
  t.Add("a", 7);
  EXPECT_EQ(Walk(t), (Keys{"z", "m", "10", "9", "a"}));
  EXPECT_EQ(t.Item("a"), 7);
  EXPECT_EQ(t.Count(), 5u);
  Keys collected;
  t.CollectKeys(collected);
  EXPECT_EQ(collected, Walk(t));
}

TEST(KeyedTable, FailuresCarryTheirNumbers) {
  KeyedTable<int> t;
  t.Add("k", 1);
  EXPECT_EQ(NumberOf([&] { t.Add("k", 2); }), 457);
  EXPECT_EQ(t.Item("k"), 1) << "a failed Add must not replace the value";
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_EQ(NumberOf([&] { t.Item("x"); }), 9);
  EXPECT_EQ(NumberOf([&] { t.Remove("x"); }), 9);
  t.Remove("k");
  EXPECT_EQ(NumberOf([&] { t.Remove("k"); }), 9);
  EXPECT_EQ(NumberOf([&] { t.Item("k"); }), 9);
  EXPECT_FALSE(t.Exists("k"));
  // Find answers an absent key with null, where Item fails with number 9.
  EXPECT_EQ(t.Find("k"), nullptr);
  EXPECT_EQ(t.Count(), 0u);
}

// Case matters unless the table is made with KeyCase::Insensitive. Then a key that differs just in
// ASCII letter case counts as the same key and collides in Add.
TEST(KeyedTable, KeyCase) {
  KeyedTable<int> sensitive;
  sensitive.Add("VT220", 1);
  sensitive.Add("vt220", 2);
  EXPECT_EQ(sensitive.Item("VT220"), 1);
  EXPECT_EQ(sensitive.Item("vt220"), 2);
  EXPECT_FALSE(sensitive.Exists("Vt220"));

  KeyedTable<int> insensitive(KeyCase::Insensitive);
  insensitive.Add("VT220", 1);
  EXPECT_EQ(NumberOf([&] { insensitive.Add("vt220", 2); }), 457);
  EXPECT_EQ(insensitive.Item("Vt220"), 1);
  EXPECT_TRUE(insensitive.Exists("vT220"));
  // The key keeps the letter case it was added with.
  EXPECT_EQ(Walk(insensitive), (Keys{"VT220"}));
  // Bytes above 127 are keys like any other, not folded into ASCII.
  insensitive.Add("\xC9", 3);
  // 0xC9 and 0xE9 are the capital and small form of one letter in Latin-1, yet they stay two keys.
  insensitive.Add("\xE9", 4);
  EXPECT_EQ(insensitive.Count(), 3u);
  // The key is found in another letter case than it was added with, and Remove returns its value,
  // 1.
  EXPECT_EQ(insensitive.Remove("vt220"), 1);
  EXPECT_EQ(insensitive.Count(), 2u);
}

TEST(KeyedTable, RemoveHandsTheValueToTheCaller) {
  KeyedTable<std::unique_ptr<int>> t;
  t.Add("a", std::make_unique<int>(5));
  int* raw = t.Item("a").get();
  std::unique_ptr<int> out = t.Remove("a");
  // The same address shows that ownership moved out of the table, with no copy of the int. The
  // value type is move-only, so the table must work without copying.
  ASSERT_EQ(out.get(), raw);
  EXPECT_EQ(*out, 5);
  EXPECT_EQ(t.Count(), 0u);
}

// What the visitor does when it reaches a key, and what the walk must show.
struct WalkCase {
  const char* name;
  std::function<void(KeyedTable<int>&, const std::string&)> atKey;
  Keys visited;
  // The keys a second walk finds once the first has ended, in order.
  Keys after;
};

// Two rules decide the expected lists: an entry removed before the walk reaches it is not visited,
// and an entry added during the walk is not visited until a later one.
TEST(KeyedTable, WalkUnderChange) {
  const Keys start{"a", "b", "c", "d"};
  const WalkCase cases[] = {
      {"remove the visited entry",
       [](auto& t, const std::string& k) { t.Remove(k); },
       {"a", "b", "c", "d"}, {}},
      {"remove the next entry",
       [](auto& t, const std::string& k) { if (k == "a") t.Remove("b"); },
       {"a", "c", "d"}, {"a", "c", "d"}},
      {"remove every later entry",
       [](auto& t, const std::string& k) {
         if (k == "b") { t.Remove("c"); t.Remove("d"); }
       },
       {"a", "b"}, {"a", "b"}},
      {"remove an entry already visited",
       [](auto& t, const std::string& k) { if (k == "c") t.Remove("a"); },
       {"a", "b", "c", "d"}, {"b", "c", "d"}},
      {"add during the walk",
       [](auto& t, const std::string& k) { if (k == "b") t.Add("e", 5); },
       {"a", "b", "c", "d"}, {"a", "b", "c", "d", "e"}},
      {"add at the last entry",
       [](auto& t, const std::string& k) { if (k == "d") t.Add("e", 5); },
       {"a", "b", "c", "d"}, {"a", "b", "c", "d", "e"}},
      {"remove and add again a later entry",
       [](auto& t, const std::string& k) {
         // The new "c" is an addition, not the old entry, so this walk skips it: visited is a, b,
         // d, and c comes last afterwards.
         if (k == "a") { t.Remove("c"); t.Add("c", 30); }
       },
       {"a", "b", "d"}, {"a", "b", "d", "c"}},
      {"remove and add again the visited entry",
       [](auto& t, const std::string& k) {
         // The value test stops a second round. Should a walk wrongly reach the new "b", its value
         // 20 keeps it from being added again, so the case fails instead of running on without
         // end.
         if (k == "b" && t.Item("b") == 2) { t.Remove("b"); t.Add("b", 20); }
       },
       {"a", "b", "c", "d"}, {"a", "c", "d", "b"}},
      {"remove everything at the first entry",
       [](auto& t, const std::string& k) {
         if (k == "a") for (const char* x : {"a", "b", "c", "d"}) t.Remove(x);
       },
       {"a"}, {}},
      {"clear at the first entry",
       [](auto& t, const std::string& k) { if (k == "a") t.Clear(); },
       {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedTable<int> t;
    Fill(t, start);
    Keys visited;
    t.ForEach([&](const std::string& k, int&) {
      // Recorded before the action, since the action may remove this very entry.
      visited.push_back(k);
      c.atKey(t, k);
    });
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(Walk(t), c.after);
    // Walk, Count and Exists have to agree after the changes, so that no removed entry lingers in
    // one of them.
    EXPECT_EQ(t.Count(), c.after.size());
    for (const auto& k : c.after) EXPECT_TRUE(t.Exists(k)) << k;
  }
}

TEST(KeyedTable, NestedWalksSeeRemovalsOfEachOther) {
  KeyedTable<int> t;
  Fill(t, {"a", "b", "c"});
  Keys outer, inner;
  t.ForEach([&](const std::string& k, int&) {
    outer.push_back(k);
    if (k == "a") {
      t.ForEach([&](const std::string& k2, int&) {
        inner.push_back(k2);
        // Removed in the inner walk, "c" must be skipped by both walks, although the outer one has
        // only reached "a".
        if (k2 == "b") t.Remove("c");
      });
      // The inner walk has ended but the outer one is still running.
      t.Add("d", 4);
    }
  });
  EXPECT_EQ(inner, (Keys{"a", "b"}));
  EXPECT_EQ(outer, (Keys{"a", "b"}));
  EXPECT_EQ(Walk(t), (Keys{"a", "b", "d"}));
}

TEST(KeyedTable, AFailingVisitorEndsTheWalkCleanly) {
  KeyedTable<int> t;
  Fill(t, {"a", "b", "c"});
  // The visitor removes its entry before it throws, so "a" and "b" are both gone and "c" was not
  // reached.
  EXPECT_THROW(t.ForEach([&](const std::string& k, int&) {
    t.Remove(k);
    if (k == "b") throw Error::AbsentObject();
  }),
               Error);
  EXPECT_EQ(Walk(t), (Keys{"c"}));
  // The table is usable as before: removed keys can be added again.
  t.Add("a", 1);
  EXPECT_EQ(Walk(t), (Keys{"c", "a"}));
}

TEST(KeyedTable, ValueStaysReachableWhileItsEntryIsRemovedInTheVisit) {
  KeyedTable<std::unique_ptr<std::string>> t;
  t.Add("a", std::make_unique<std::string>("alpha"));
  t.Add("b", std::make_unique<std::string>("beta"));
  std::vector<std::unique_ptr<std::string>> released;
  std::string seen;
  t.ForEach([&](const std::string& k, std::unique_ptr<std::string>& v) {
    // The pointer is taken before Remove, because Remove moves the owner out of the entry that v
    // refers to.
    std::string* self = v.get();
    released.push_back(t.Remove(k));
    seen += *self;  // the owner still holds it
  });
  EXPECT_EQ(seen, "alphabeta");
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(t.Count(), 0u);
}

}  // namespace
}  // namespace quillmark

namespace quillmark {
namespace {

TEST(KeyedTableClear, DuringAWalkTheVisitedValueLivesUntilTheWalkEnds) {
  KeyedTable<std::unique_ptr<std::string>> table;
  table.Add("a", std::make_unique<std::string>("first"));
  table.Add("b", std::make_unique<std::string>("second"));
  std::vector<std::string> seen;
  table.ForEach([&](const std::string&, std::unique_ptr<std::string>& value) {
    // Clear hands values to nobody, unlike Remove, so the table itself has to keep the visited one
    // alive. The walk ends after this visit, as "b" is gone too.
    table.Clear();
    seen.push_back(*value);  // still there: released when the walk ends
  });
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_FALSE(table.Exists("a"));
  // The key is free again after the walk, and the new value is found under it, not the old one.
  table.Add("a", std::make_unique<std::string>("again"));
  EXPECT_EQ(*table.Item("a"), "again");
}

}  // namespace
}  // namespace quillmark
