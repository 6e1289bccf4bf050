/*
 * Speaks the successor's side of a live upgrade over a channel inherited from the predecessor.
 * FromEnvironment finds the channel, Receive asks for the snapshot and collects its file and
 * descriptors, and then either Ready or Refuse gives the verdict. Paused counts from a time that
 * Receive reads, so it has a meaning only afterwards.
 */
#include "shell/Takeover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/Error.h"

namespace quillmark {

std::unique_ptr<Takeover> Takeover::FromEnvironment() {
  const char* channel = std::getenv(UpgradeChannel::kVariable);
  const char* from = std::getenv("QUILLMARK_UPGRADE_FROM");
  // Both values are turned into numbers before the variables are unset, as unsetenv may invalidate
  // the pointers. Unsetting them keeps child processes from inheriting them.
  const int fd = channel && *channel ? std::atoi(channel) : -1;
  const pid_t predecessor = from && *from ? static_cast<pid_t>(std::atoi(from)) : 0;
  ::unsetenv(UpgradeChannel::kVariable);
  ::unsetenv("QUILLMARK_UPGRADE_FROM");
  // F_GETFD fails on a number that is not an open descriptor, so a stale variable leads to an
  // ordinary start.
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return nullptr;
  // Not passed on to a successor of this process.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Takeover>(new Takeover(fd, predecessor));
}

SnapshotReader Takeover::Receive() {
  channel_.Send("HELLO");
  std::string text;
  std::vector<int> file;
  if (!channel_.Receive(text, file, kSnapshotWithin) || file.size() != 1 || text.rfind("SNAPSHOT ", 0) != 0)
    throw Error(ErrorNumber::Unexpected, "The predecessor sent no snapshot");
  // Skips the nine characters of "SNAPSHOT ". A header "SNAPSHOT 3 81000000" announces three
  // descriptor messages and a pause that began at 81,000,000 microseconds on the steady clock.
  std::istringstream header(text.substr(9));
  size_t batches = 0;
  int64_t pausedAt = 0;
  header >> batches >> pausedAt;
  pausedAt_ = std::chrono::steady_clock::time_point(std::chrono::microseconds(pausedAt));
  std::string data = ReadSnapshotFile(file[0]);
  ::close(file[0]);
  std::vector<int> descriptors, batch;
  for (size_t i = 0; i < batches; ++i) {
    if (!channel_.Receive(text, batch, kSnapshotWithin) || text != "FDS")
      throw Error(ErrorNumber::Unexpected, "The predecessor's descriptors did not all arrive");
    // Batches are joined in order of arrival, which keeps the sequence the predecessor sent.
    descriptors.insert(descriptors.end(), batch.begin(), batch.end());
  }
  return SnapshotReader(std::move(data), std::move(descriptors));
}

void Takeover::Ready() { channel_.Send("READY"); }

void Takeover::Refuse(const std::string& why) {
  try {
    // The reason is cut to 1000 characters, which bounds the message however long the error text
    // is.
    channel_.Send("REFUSED " + why.substr(0, 1000));
  } catch (const std::exception&) {
    // The predecessor is gone or has given up: nothing to tell.
  }
}

std::chrono::milliseconds Takeover::Paused() const {
  // Rounds down to whole milliseconds: 81,500 microseconds count as 81 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pausedAt_);
}

}  // namespace quillmark
