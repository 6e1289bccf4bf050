// The snapshot a live upgrade hands over: what is written is read back in
// order, and a snapshot of another format version or cut short is refused.

#include "common/Snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/Error.h"

namespace quillmark {
namespace {

TEST(Snapshot, ReadsBackWhatWasWrittenThroughAMemoryFile) {
  SnapshotWriter out;
  out.Int(-7);
  out.Bool(true);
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
    EXPECT_EQ(std::string(e.what()), "The snapshot is of format version " + std::to_string(kSnapshotVersion) +
                                         "; this program reads version 999");
  }
  ::unsetenv("QUILLMARK_SNAPSHOT_VERSION");
  EXPECT_THROW(SnapshotReader("not a snapshot", {}), Error);
  const std::string cut = out.Data().substr(0, out.Data().size() - 2);
  SnapshotReader in(cut, {});
  EXPECT_THROW(in.Text(), Error);
}

TEST(Snapshot, ADescriptorIsTakenOnceAndOnlyWhenHandedOver) {
  SnapshotWriter out;
  out.Descriptor(5);
  out.Descriptor(6);
  SnapshotReader in(out.Data(), {5});  // the second never arrived
  EXPECT_EQ(in.Descriptor(), 5);
  EXPECT_THROW(in.Descriptor(), Error);
  SnapshotReader again(out.Data(), {5, 6});
  EXPECT_EQ(again.Untaken(), (std::vector<int>{5, 6}));
}

}  // namespace
}  // namespace quillmark
