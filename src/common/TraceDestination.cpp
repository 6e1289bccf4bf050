/*
 * Writes batches of whole lines to a descriptor or to a file rolled by size. Each batch is cut
 * into pieces that fit the current file, with a roll between pieces where needed. A failure drops
 * the rest of the batch and remembers the count and reason, which the next write reports first. An
 * empty path marks the plain descriptor, which skips opening, closing and rolling; for a file, a
 * negative fd_ means it must be opened again.
 */
#include "common/TraceDestination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/Error.h"

namespace quillmark {

namespace {

// O_APPEND puts each write at the current end, so writing continues correctly after a failed piece
// has been cut back.
int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

size_t CountLines(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

std::string Why(std::string_view what, int error) {
  return std::string(what) + " (" + std::strerror(error) + ")";
}

}  // namespace

TraceDestination::TraceDestination(std::string path, Rolling rolling)
    : path_(std::move(path)), rolling_(rolling) {
  if (!EnsureOpen()) throw Error(ErrorNumber::Settings, "cannot open the trace file " + path_);
}

TraceDestination::~TraceDestination() { Close(); }

void TraceDestination::Close() {
  if (fd_ > 2) ::close(fd_);
  if (!path_.empty()) fd_ = -1;
}

bool TraceDestination::EnsureOpen() {
  if (fd_ >= 0) return true;
  fd_ = OpenForAppend(path_);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    regular_ = S_ISREG(st.st_mode);
    // An existing file's bytes count towards the rolling limit, so a restart does not grant it a
    // fresh allowance.
    size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
  }
  return true;
}

void TraceDestination::Reopen() {
  if (path_.empty()) return;
  Close();
  // Gives rolling another chance after an earlier failure had switched it off. A failed open here
  // is left to the next Write, which tries again.
  rollFailed_ = false;
  EnsureOpen();
}

size_t TraceDestination::Write(std::string_view lines) {
  if (!path_.empty() && !EnsureOpen()) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    return Drop(lines, Why("cannot open " + path_, error));
  }
  if (unreported_ > 0) WriteDroppedNotice();
  while (!lines.empty()) {
    const std::string_view piece = FittingLines(lines);
    if (piece.empty()) {
      Roll();
      if (fd_ < 0) return Drop(lines, why_);
      // The next pass gets a non-empty piece: either the new file is empty, or rollFailed_ has
      // turned the limit off.
      continue;
    }
    const size_t kept = WriteWhole(piece);
    if (kept < piece.size()) return Drop(lines.substr(kept), why_);
    lines.remove_prefix(piece.size());
  }
  return 0;
}

std::string_view TraceDestination::FittingLines(std::string_view lines) const {
  if (!Rolls()) return lines;
  const uint64_t room = size_ < rolling_.maxBytes ? rolling_.maxBytes - size_ : 0;
  if (lines.size() <= room) return lines;
  // With maxBytes 100 and size_ 90, room is 10; for lines of 5 and 7 bytes the last newline within
  // 10 bytes is at index 4, so only the first 5 bytes are returned.
  if (const void* end = ::memrchr(lines.data(), '\n', static_cast<size_t>(room)))
    return lines.substr(0, static_cast<size_t>(static_cast<const char*>(end) - lines.data()) + 1);
  // A line larger than a whole file goes into a file of its own.
  if (size_ == 0) return lines.substr(0, std::min(lines.find('\n'), lines.size() - 1) + 1);
  return {};
}

void TraceDestination::Roll() {
  Close();
  const auto rolled = [&](int n) { return path_ + "." + std::to_string(n); };
  bool moved = true;
  if (rolling_.keep <= 0) {
    moved = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  } else {
    // Renaming onto the oldest kept name replaces it.
    for (int n = rolling_.keep - 1; n >= 1; --n) ::rename(rolled(n).c_str(), rolled(n + 1).c_str());
    moved = ::rename(path_.c_str(), rolled(1).c_str()) == 0 || errno == ENOENT;
  }
  // A file that cannot be moved away is written on unrolled rather than
  // rolled again at every line.
  if (!moved) {
    const int error = errno;
    why_ = Why("cannot roll " + path_, error);
    rollFailed_ = true;
  }
  if (!EnsureOpen()) {
    const int error = errno;
    why_ = Why("cannot open " + path_, error);
  }
}

size_t TraceDestination::WriteWhole(std::string_view piece) {
  size_t written = 0;
  while (written < piece.size()) {
    const ssize_t n = ::write(fd_, piece.data() + written, piece.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // An interrupted call is retried; a write that returns 0 is treated as a full disk, so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : ENOSPC;
    why_ = Why("cannot write " + (path_.empty() ? std::string("to standard error") : path_),
               error);
    // Only whole lines stay in the file: a part line written before the
    // failure is cut off again.
    const size_t whole = piece.substr(0, written).rfind('\n') + 1;  // 0 when none
    // If "ab\ncd\n" stops after 4 bytes, whole is 3 and the stray "c" is cut off. If cutting
    // fails, written stays 4 and the caller drops only "d\n", still one line.
    if (regular_ && whole < written && ::ftruncate(fd_, static_cast<off_t>(size_ + whole)) == 0) written = whole;
    size_ += written;
    return written;
  }
  size_ += written;
  return written;
}

size_t TraceDestination::Drop(std::string_view lines, std::string why) {
  // A part line left on a destination that cannot be cut back counts as lost.
  const size_t lost = CountLines(lines);
  // Counts add up over successive failures, while why_ keeps only the latest reason.
  unreported_ += lost;
  why_ = std::move(why);
  return lost;
}

void TraceDestination::WriteDroppedNotice() {
  const size_t dropped = unreported_;
  // Built before Roll or WriteWhole can replace why_ with a newer failure.
  const std::string notice = DroppedNotice(dropped, why_);
  unreported_ = 0;
  if (FittingLines(notice).empty()) Roll();
  // The notice itself is not counted when it cannot be written either.
  if (fd_ < 0 || WriteWhole(notice) < notice.size()) unreported_ = dropped;
}

std::string TraceDestination::DroppedNotice(size_t dropped, std::string_view why) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  time_t secs = now.tv_sec;
  localtime_r(&secs, &local);
  char stamp[64];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char micros[16];
  snprintf(micros, sizeof micros, ".%06ld", static_cast<long>(now.tv_nsec / 1000) % 1000000);
  std::string out(stamp, n);
  out.append(micros);
  out.append("\t1\tTrace\tWriter\t");
  out.append(std::to_string(dropped));
  out.append(" trace lines were dropped: ");
  out.append(why);
  out.push_back('\n');
  return out;
}

}  // namespace quillmark
