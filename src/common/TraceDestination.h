#pragma once
// One place the trace is written to: standard error, or a file at a path
// that is rolled by size and can be opened again. Used by the trace writer's
// thread only, apart from being made at start-up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmark {

class TraceDestination {
 public:
  struct Rolling {
    uint64_t maxBytes = 64ull << 20;  // 0: never rolled
    int keep = 7;                     // rolled files kept beside the path
  };

  // Writes to an open descriptor (standard error) that is never rolled nor
  // reopened, nor closed.
  explicit TraceDestination(int fd) : fd_(fd) {}
  // Opens the file at `path` for appending; throws Error when it cannot.
  TraceDestination(std::string path, Rolling rolling);
  ~TraceDestination();
  TraceDestination(const TraceDestination&) = delete;
  TraceDestination& operator=(const TraceDestination&) = delete;

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Writes `lines` (whole lines, each ending in a newline). A file is rolled
  // between two lines when the next one would take it past its size. What
  // cannot be written is dropped as whole lines and counted; before the next
  // lines that can be written, a line says how many were dropped and why.
  // Returns the number of lines dropped by this call.
  size_t Write(std::string_view lines);
  // Closes the file and opens it again at its path (an outside rotation may
  // have moved it away).
  void Reopen();

  // The line that reports `dropped` lost lines, in the trace's format.
  static std::string DroppedNotice(size_t dropped, std::string_view why);

 private:
  bool Rolls() const { return !path_.empty() && rolling_.maxBytes > 0 && !rollFailed_; }
  bool EnsureOpen();
  void Close();
  // The lines of `lines` that go into the current file before it rolls;
  // empty when it must roll first.
  std::string_view FittingLines(std::string_view lines) const;
  void Roll();
  // Writes all of `piece`; on failure keeps the file at whole lines and
  // returns how much of `piece` was kept.
  size_t WriteWhole(std::string_view piece);
  size_t Drop(std::string_view lines, std::string why);
  void WriteDroppedNotice();

  int fd_ = -1;
  std::string path_;
  Rolling rolling_;
  uint64_t size_ = 0;
  bool regular_ = false;
  bool rollFailed_ = false;
  size_t unreported_ = 0;
  std::string why_;
};

}  // namespace quillmark
