// The snapshot a live upgrade hands over: what is written is read back in
// order, and a snapshot of another format version or cut short is refused;
// one Carry function writes what the writer's calls would and reads it back.

#include "common/Snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/Error.h"
#include "common/SnapshotCarrier.h"

namespace quillmark {
namespace {

TEST(Snapshot, ReadsBackWhatWasWrittenThroughAMemoryFile) {
  SnapshotWriter out;
  out.Int(-7);
  out.Bool(true);
  // The explicit length keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "a".
  out.Text(std::string("a\0\xFF\x1B", 4));
  out.Descriptor(42);
  out.Descriptor(-1);
  out.Int(INT64_MAX);
  const int fd = SnapshotFile(out.Data());
  SnapshotReader in(ReadSnapshotFile(fd), out.Descriptors());
  ::close(fd);
  EXPECT_EQ(in.Int(), -7);
  EXPECT_TRUE(in.Bool());
  EXPECT_EQ(in.Text(), std::string("a\0\xFF\x1B", 4));
  EXPECT_EQ(in.Descriptor(), 42);
  EXPECT_EQ(in.Descriptor(), -1);
  EXPECT_THROW(in.Int32(), Error);  // too big for 32 bits
  // The refused Int32 has still consumed its value, so the reader stands at the end and not before
  // INT64_MAX.
  EXPECT_TRUE(in.AtEnd());
  EXPECT_TRUE(in.Untaken().empty());
}

TEST(Snapshot, RefusesAnotherVersionAndDataCutShort) {
  SnapshotWriter out;
  out.Text("hello");
  ::setenv("QUILLMARK_SNAPSHOT_VERSION", "999", 1);
  try {
    SnapshotReader in(out.Data(), {});
    ADD_FAILURE() << "another version was read";
  } catch (const Error& e) {
    // The writer stamps kSnapshotVersion whatever the variable says; only the reader's expected
    // version has become 999.
    EXPECT_EQ(std::string(e.what()), "The snapshot is of format version " + std::to_string(kSnapshotVersion) +
                                         "; this program reads version 999");
  }
  ::unsetenv("QUILLMARK_SNAPSHOT_VERSION");
  EXPECT_THROW(SnapshotReader("not a snapshot", {}), Error);
  const std::string cut = out.Data().substr(0, out.Data().size() - 2);
  // The variable is unset by now and the head of the data is whole, so construction must succeed.
  // The two missing bytes belong to the only text, and the failure shows when it is taken.
  SnapshotReader in(cut, {});
  EXPECT_THROW(in.Text(), Error);
}

TEST(Snapshot, ADescriptorIsTakenOnceAndOnlyWhenHandedOver) {
  SnapshotWriter out;
  out.Descriptor(5);
  out.Descriptor(6);
  SnapshotReader in(out.Data(), {5});  // the second never arrived
  EXPECT_EQ(in.Descriptor(), 5);
  // The data names descriptor 6, but the list handed over holds only 5, so the number alone is not
  // enough.
  EXPECT_THROW(in.Descriptor(), Error);
  SnapshotReader again(out.Data(), {5, 6});
  // Nothing was taken from this reader, so both descriptors are still listed, in the order given.
  EXPECT_EQ(again.Untaken(), (std::vector<int>{5, 6}));
}

// A table keyed by ID, as the screen model's are.
struct Entry {
  int32_t id = 0;
  std::string text;
  int32_t ID() const { return id; }
  // Only the text is carried here. Entries writes the ID itself ahead of it, as the expected
  // Int(7), Text("seven") below shows.
  void Carry(SnapshotCarrier& carry) { carry(text); }
};
struct Table {
  std::vector<Entry> entries;
  int32_t Count() const { return static_cast<int32_t>(entries.size()); }
  template <class Visit>
  void ForEach(Visit&& visit) {
    for (Entry& e : entries) visit(e);
  }
  // The reference lets the caller fill the new entry, but holds only until the next Add, since the
  // vector may move its elements.
  Entry& Add(int32_t id) { return entries.emplace_back(Entry{id, {}}); }
};

struct Carried {
  int64_t big = 0;
  int32_t small = 0;
  bool flag = false;
  std::string text;
  std::chrono::steady_clock::time_point touched;
  std::chrono::system_clock::time_point connected;
  Table table;
  // One function serves saving and restoring, so the order of these calls is the order of the
  // values in the snapshot.
  void Carry(SnapshotCarrier& carry) {
    carry(big);
    carry(small);
    carry(flag);
    carry(text);
    // A steady_clock point is written as its age in milliseconds, so 90 seconds ago becomes 90000;
    // Time writes milliseconds since the epoch.
    carry.Age(touched);
    carry.Time(connected);
    carry.Entries(table);
  }
};

TEST(SnapshotCarrier, WritesAsTheWriterDoesAndReadsItBack) {
  using namespace std::chrono;
  Carried before{INT64_MIN, -5, true, std::string("x\0y", 3), steady_clock::now() - seconds(90),
                 system_clock::time_point(milliseconds(1767225600123)), {{{7, "seven"}, {3, ""}}}};
  SnapshotWriter out;
  SnapshotCarrier saving(out);
  EXPECT_TRUE(saving.Saving());
  before.Carry(saving);

  SnapshotWriter expected;
  expected.Int(INT64_MIN), expected.Int(-5), expected.Bool(true), expected.Text(std::string("x\0y", 3));
  // Notes where the age starts, the one value that cannot be known beforehand.
  const size_t ageAt = expected.Data().size();
  expected.Int(90000), expected.Int(1767225600123);
  expected.Int(2), expected.Int(7), expected.Text("seven"), expected.Int(3), expected.Text("");
  std::string written = out.Data();
  ASSERT_EQ(written.size(), expected.Data().size());
  int64_t age = 0;
  // Time passes between building the object and saving it, so the age may exceed 90000; up to a
  // minute more is accepted. The expected age is then copied over it, and all other bytes can be
  // compared exactly.
  std::memcpy(&age, written.data() + ageAt, sizeof age);
  EXPECT_GE(age, 90000);
  EXPECT_LT(age, 150000);
  std::memcpy(written.data() + ageAt, expected.Data().data() + ageAt, sizeof age);
  EXPECT_EQ(written, expected.Data());

  SnapshotReader in(out.Data(), {});
  SnapshotCarrier restoring(in);
  EXPECT_TRUE(restoring.Restoring());
  Carried after;
  after.Carry(restoring);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(after.big, INT64_MIN);
  EXPECT_EQ(after.small, -5);
  EXPECT_TRUE(after.flag);
  EXPECT_EQ(after.text, before.text);
  EXPECT_GE(steady_clock::now() - after.touched, seconds(90));
  EXPECT_EQ(after.connected, before.connected);
  ASSERT_EQ(after.table.Count(), 2);
  EXPECT_EQ(after.table.entries[0].id, 7);
  EXPECT_EQ(after.table.entries[0].text, "seven");
  EXPECT_EQ(after.table.entries[1].id, 3);
}

TEST(SnapshotCarrier, ASmallValueThatDoesNotFitIsRefused) {
  SnapshotWriter out;
  // 2147483648 is the smallest positive value that an int32_t cannot hold.
  out.Int(int64_t{INT32_MAX} + 1);
  SnapshotReader in(out.Data(), {});
  SnapshotCarrier carry(in);
  int32_t small = 0;
  EXPECT_THROW(carry(small), Error);
}

}  // namespace
}  // namespace quillmark
