// Only a regular file of bounded size is read: a pipe, a device or a
// folder in its place is refused at once, never waited on or read forever.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/RegularFile.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

TEST(RegularFile, OnlyARegularFileWithinTheLimitIsRead) {
  testing::TempDir dir;
  const std::string text = dir.Write("key", "-----BEGIN KEY-----\nabc\n");
  const std::string empty = dir.Write("empty", "");
  // Nothing opens this pipe for writing, so a plain blocking open for reading would wait here
  // without end.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.File("folder"));
  // Sparse: larger than the limit without taking the disk.
  const std::string large = dir.File("large");
  const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // One byte more than kKeyFileLimit makes the smallest file that must be refused; ftruncate
  // extends it with a hole, so no data is written.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(RegularFile::kKeyFileLimit) + 1), 0);
  ::close(fd);
  // The same 1024 bytes are read under a limit of 1024 and refused under 1023, which pins the
  // limit as inclusive.
  const std::string atLimit = dir.Write("at-limit", std::string(1024, 'x'));
  struct Case {
    std::string path;
    size_t limit;
    bool read;
    std::string content, why;
  } cases[] = {
      {text, RegularFile::kLimit, true, "-----BEGIN KEY-----\nabc\n", ""},
      {empty, RegularFile::kLimit, true, "", ""},
      {atLimit, 1024, true, std::string(1024, 'x'), ""},
      {atLimit, 1023, false, "", "it is larger than 1023 bytes"},
      {large, RegularFile::kKeyFileLimit, false, "", "it is larger than 64 MiB"},
      {dir.File("fifo"), RegularFile::kLimit, false, "", "it is a named pipe, not a regular file"},
      {dir.File("folder"), RegularFile::kLimit, false, "", "it is a folder, not a regular file"},
      {"/dev/zero", RegularFile::kKeyFileLimit, false, "", "it is a device, not a regular file"},
      {dir.File("absent"), RegularFile::kLimit, false, "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both outputs start as "old", so each row shows that Read overwrites them: why is emptied on
    // success and content on refusal. A leftover value would fail the comparisons below.
    std::string content = "old", why = "old";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RegularFile::Read(c.path, c.limit, content, why), c.read);
    // The bound holds for refusals as well as reads; /dev/zero would supply bytes without end if
    // it were read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "nothing is waited on";
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
}  // namespace quillmark
