#pragma once
// The successor's half of a live upgrade: asks its predecessor for the
// state, receives the snapshot and the descriptors, and says ready (or why
// it refuses). Made only when the environment names the channel.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/Snapshot.h"
#include "shell/UpgradeChannel.h"

namespace quillmark {

class Takeover {
 public:
  // How long it waits for the predecessor's snapshot.
  static constexpr std::chrono::seconds kSnapshotWithin{10};

  // nullptr when this process was started normally; the variables are
  // taken out of the environment either way.
  static std::unique_ptr<Takeover> FromEnvironment();

  pid_t Predecessor() const { return predecessor_; }
  // Fails with an Error (another snapshot version among them).
  SnapshotReader Receive();
  void Ready();
  void Refuse(const std::string& why);
  // From the predecessor's pause to now.
  std::chrono::milliseconds Paused() const;

 private:
  Takeover(int fd, pid_t predecessor) : channel_(fd), predecessor_(predecessor) {}

  UpgradeChannel channel_;
  pid_t predecessor_ = 0;
  std::chrono::steady_clock::time_point pausedAt_{};
};

}  // namespace quillmark
