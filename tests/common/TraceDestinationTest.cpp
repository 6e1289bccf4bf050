/*
 * Writes numbered lines through a trace destination into a temporary folder, then reads the files
 * back to see which lines ended up where. The numbers show whether a line was lost, repeated or
 * cut when files roll, are reopened or cannot be written. Write returns how many lines that call
 * dropped, and a later successful write puts a report of the total ahead of its own lines. The
 * last two tests go through ProcessTrace instead, which takes its settings from environment
 * variables set before Open; there Flush has to come before files or counts are checked.
 */
#include "common/TraceDestination.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

using quillmark::testing::ScopedEnv;
using quillmark::testing::TempDir;
namespace fs = std::filesystem;

// Numbered lines of about `width` bytes each.
std::string NumberedLines(int from, int count, size_t width = 60) {
  // A line is exactly width bytes with its line end, padded with x, so a test can work out how
  // many fit: 16 lines of 60 make 960 bytes, and a 17th would pass 1000.
  std::string text;
  for (int i = from; i < from + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    text += line + "\n";
  }
  return text;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // An unfinished last line is marked, so that it fails the comparisons of length or text instead
  // of passing for a whole line.
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
  return lines;
}

// Skips the five characters of "line "; stoi stops at the space after the number.
int Number(const std::string& line) { return std::stoi(line.substr(5)); }

TEST(TraceDestination, RollsBetweenLinesAndKeepsTheNewestFiles) {
  // With 16 lines to a file, 500 lines need 32 files, so keeping 100 loses nothing while keeping 3
  // leaves only the newest lines. Keeping 0 leaves just the file at the path itself.
  struct Case {
    uint64_t maxBytes;
    int keep;
    int lines;
  } cases[] = {{1000, 3, 500}, {1000, 100, 500}, {4096, 1, 300}, {999, 0, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.maxBytes) + " keep " + std::to_string(c.keep));
    TempDir dir;
    const std::string path = dir.File("trace.log");
    {
      TraceDestination d(path, {c.maxBytes, c.keep});
      // Pieces of uneven size, as the writer's chunks are.
      for (int i = 0; i < c.lines; i += 7) EXPECT_EQ(d.Write(NumberedLines(i, std::min(7, c.lines - i))), 0u);
    }
    // Oldest first: path.keep ... path.1, path.
    std::string all;
    int files = 0;
    for (int n = c.keep; n >= 0; --n) {
      const std::string name = n == 0 ? path : path + "." + std::to_string(n);
      if (c.keep >= 100 && !fs::exists(name)) continue;  // fewer rolls than kept files
      ASSERT_TRUE(fs::exists(name)) << name;
      ++files;
      const std::string text = TempDir::Read(name);
      EXPECT_LE(text.size(), c.maxBytes) << name;
      EXPECT_EQ(text.back(), '\n') << name;
      all += text;
    }
    EXPECT_FALSE(fs::exists(path + "." + std::to_string(c.keep + 1)));
    // Counts the whole folder, so a file left over under some other name is noticed too.
    EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator())), files);
    // Whole lines, in order, none missing since the oldest kept.
    const auto lines = Split(all);
    ASSERT_FALSE(lines.empty());
    const int first = Number(lines.front());
    for (size_t i = 0; i < lines.size(); ++i) {
      // 59 is the 60 bytes of a line without its line end.
      ASSERT_EQ(lines[i].size(), 59u) << lines[i];
      ASSERT_EQ(Number(lines[i]), first + static_cast<int>(i));
    }
    EXPECT_EQ(Number(lines.back()), c.lines - 1);
    if (c.keep >= 100) {
      EXPECT_EQ(first, 0) << "nothing is lost when every rolled file is kept";
    }
  }
}

// The large line is 2501 bytes against a limit of 1000. It is not split: the file before it is
// rolled although it holds only 180 bytes, and the lines after it start another file.
TEST(TraceDestination, ALineLargerThanAFileGoesIntoAFileOfItsOwn) {
  TempDir dir;
  const std::string path = dir.File("trace.log");
  const std::string big = std::string(2500, 'b') + "\n";
  {
    TraceDestination d(path, {1000, 5});
    d.Write(NumberedLines(0, 3));
    d.Write(big + NumberedLines(3, 2));
  }
  EXPECT_EQ(TempDir::Read(path + ".2"), NumberedLines(0, 3));
  EXPECT_EQ(TempDir::Read(path + ".1"), big);
  EXPECT_EQ(TempDir::Read(path), NumberedLines(3, 2));
}

TEST(TraceDestination, AnExistingFileCountsTowardsItsSize) {
  TempDir dir;
  const std::string path = dir.Write("trace.log", NumberedLines(0, 15));  // 900 bytes
  {
    TraceDestination d(path, {1000, 2});
    d.Write(NumberedLines(15, 3));
  }
  EXPECT_EQ(TempDir::Read(path + ".1"), NumberedLines(0, 16));
  EXPECT_EQ(TempDir::Read(path), NumberedLines(16, 2));
}

TEST(TraceDestination, ReopenStartsANewFileAtThePath) {
  TempDir dir;
  const std::string path = dir.File("trace.log");
  TraceDestination d(path, {});
  d.Write(NumberedLines(0, 2));
  fs::rename(path, dir.File("moved.log"));
  d.Write(NumberedLines(2, 1));  // still the moved file, as for any open file
  d.Reopen();
  d.Write(NumberedLines(3, 2));
  // The destination is still open here, so what Write took is in the file without closing or
  // flushing.
  EXPECT_EQ(TempDir::Read(dir.File("moved.log")), NumberedLines(0, 3));
  EXPECT_EQ(TempDir::Read(path), NumberedLines(3, 2));
}

TEST(TraceDestination, LinesThatCannotBeWrittenAreCountedAndReportedOnceWritingWorksAgain) {
  TempDir dir;
  const fs::path folder = dir.Path() / "logs";
  fs::create_directory(folder);
  const std::string path = (folder / "trace.log").string();
  TraceDestination d(path, {});
  d.Write(NumberedLines(0, 1));
  // The folder goes away with the file: opening again fails.
  fs::remove_all(folder);
  d.Reopen();
  EXPECT_EQ(d.Write(NumberedLines(1, 4)), 4u);
  EXPECT_EQ(d.Write(NumberedLines(5, 2)), 2u);
  fs::create_directory(folder);
  // No Reopen is needed after the folder is back: this Write opens the file by itself. The 4 and 2
  // lines dropped before are added up to 6 in one report, written before the new line.
  EXPECT_EQ(d.Write(NumberedLines(7, 1)), 0u);
  const auto lines = Split(TempDir::Read(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\t1\tTrace\tWriter\t6 trace lines were dropped: cannot open " + path + " ("),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1] + "\n", NumberedLines(7, 1));
}

// A file size limit makes the kernel stop a write in the middle of a line.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Going over the limit raises SIGXFSZ, which ends the process by default. It has to be ignored
    // before the limit is set, so that the write fails with an error instead.
    old_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    // Only the soft limit is lowered; a process without privileges could not raise the hard one
    // again.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  void (*old_)(int);
};

TEST(TraceDestination, AWriteCutShortLeavesOnlyWholeLines) {
  TempDir dir;
  const std::string path = dir.File("trace.log");
  TraceDestination d(path, {0, 0});
  {
    FileSizeLimit limit(150);  // two and a half lines of 60
    // The limit lets through two lines, 120 bytes, and 30 bytes of the third. That piece must be
    // taken out of the file again, and its line counts as dropped with the two after it: 3.
    EXPECT_EQ(d.Write(NumberedLines(0, 5)), 3u);
    EXPECT_EQ(TempDir::Read(path), NumberedLines(0, 2));
  }
  EXPECT_EQ(d.Write(NumberedLines(5, 1)), 0u);
  const auto lines = Split(TempDir::Read(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", NumberedLines(0, 2));
  EXPECT_NE(lines[2].find("\tWriter\t3 trace lines were dropped: cannot write " + path + " (File too large)"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[3] + "\n", NumberedLines(5, 1));
}

TEST(Trace, WritesThatFailNeverStopTheCallerAndAreCounted) {
  // Writing to /dev/full fails as on a full disk, so all 1000 lines are dropped and counted while
  // WriteTrace returns as usual.
  ScopedEnv trace("QUILLMARK_TRACE", "/dev/full");
  ProcessTrace process;
  process.Open("Quillmark", "Quillmark");
  ObjectTrace t = process.CreateObjectTrace("Quillmark", "Server");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) t.WriteTrace(3, "Loop", "line ", i);
  process.Flush();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(process.LinesDropped(), 1000u);
}

TEST(Trace, RollingAndReopenFromTheEnvironment) {
  TempDir dir;
  const std::string path = dir.File("trace.log");
  ScopedEnv trace("QUILLMARK_TRACE", path.c_str());
  ScopedEnv max("QUILLMARK_TRACE_MAX_BYTES", "2000");
  ScopedEnv keep("QUILLMARK_TRACE_KEEP", "2");
  ProcessTrace process;
  process.Open("Quillmark", "Quillmark");
  ObjectTrace t = process.CreateObjectTrace("Quillmark", "Server");
  for (int i = 0; i < 200; ++i) t.WriteTrace(3, "Loop", "line ", i);
  process.Flush();
  // Two rolled files exist and no third, so the oldest lines were thrown away to keep to the
  // setting of 2.
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  for (const auto& name : {path, path + ".1", path + ".2"}) EXPECT_LE(fs::file_size(name), 2000u) << name;

  fs::rename(path, dir.File("moved.log"));
  // Without this the open file would still be the renamed one, and the next line would go there.
  process.Reopen();
  t.WriteTrace(1, "Loop", "after the reopen");
  process.Flush();
  EXPECT_NE(TempDir::Read(path).find("\tLoop\tafter the reopen\n"), std::string::npos);
  EXPECT_EQ(TempDir::Read(dir.File("moved.log")).find("after the reopen"), std::string::npos);
  EXPECT_EQ(process.LinesDropped(), 0u);
}

}  // namespace
}  // namespace quillmark
