/*
 * Runs the new process's side of a live upgrade, over a channel whose descriptor number comes in
 * the environment. FromEnvironment decides whether this start is an upgrade at all. Receive then
 * says hello, which makes the predecessor pause and save, and turns the messages that come back
 * into a SnapshotReader. Ready or Refuse gives the answer the predecessor is blocked on. Paused
 * counts from a time that Receive stores, so it has a meaning after that call.
 */
#include "shell/Takeover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "common/Error.h"

namespace quillmark {

std::unique_ptr<Takeover> Takeover::FromEnvironment() {
  const char* channel = std::getenv(UpgradeChannel::kChannelVariable);
  const char* from = std::getenv(UpgradeChannel::kPredecessorVariable);
  const int fd = channel && *channel ? std::atoi(channel) : -1;
  const pid_t predecessor = from && *from ? static_cast<pid_t>(std::atoi(from)) : 0;
  ::unsetenv(UpgradeChannel::kChannelVariable);
  ::unsetenv(UpgradeChannel::kPredecessorVariable);
  // A stale number, say 3 with nothing open there, fails F_GETFD, and the start goes on as an
  // ordinary one.
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return nullptr;
  // Not passed on to a successor of this process.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Takeover>(new Takeover(fd, predecessor));
}

SnapshotReader Takeover::Receive() {
  using Kind = UpgradeMessage::Kind;
  channel_.Send(UpgradeMessage::Hello());
  UpgradeMessage header;
  std::vector<int> file;
  const auto got = channel_.Receive(header, file, kSnapshotWithin);
  if (got != UpgradeChannel::Received::Message || header.kind != Kind::Snapshot || file.size() != 1) {
    for (const int fd : file) ::close(fd);
    throw Error(ErrorNumber::Unexpected, "The predecessor sent no snapshot");
  }
  // The steady clock is common to both processes on one machine, so the predecessor's count is a
  // valid time point here.
  pausedAt_ = std::chrono::steady_clock::time_point(std::chrono::microseconds(header.pausedAt));
  std::string data = ReadSnapshotFile(file[0]);
  ::close(file[0]);
  std::vector<int> descriptors, batch;
  UpgradeMessage message;
  for (size_t i = 0; i < header.batches; ++i) {
    const bool came = channel_.Receive(message, batch, kSnapshotWithin) == UpgradeChannel::Received::Message;
    // Added before the check, so that a wrong message's descriptors are closed with the earlier
    // ones.
    descriptors.insert(descriptors.end(), batch.begin(), batch.end());
    if (!came || message.kind != Kind::Descriptors) {
      for (const int fd : descriptors) ::close(fd);
      throw Error(ErrorNumber::Unexpected, "The predecessor's descriptors did not all arrive");
    }
  }
  return SnapshotReader(std::move(data), std::move(descriptors));
}

void Takeover::Ready() { channel_.Send(UpgradeMessage::Ready()); }

void Takeover::Refuse(const std::string& why) {
  try {
    channel_.Send(UpgradeMessage::Refused(why));
  } catch (const std::exception&) {
    // The predecessor is gone or has given up: nothing to tell.
  }
}

std::chrono::milliseconds Takeover::Paused() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pausedAt_);
}

}  // namespace quillmark
