#pragma once
// The predecessor's half of a live upgrade (SIGUSR2): starts the program at
// its own path as a child, and once the child asks, pauses the loop to hand
// it a snapshot of all state and every descriptor, then waits for its
// ready. Any failure leaves this process serving as it was, with an error
// line; success ends this process (through `succeeded`), telling no host.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Asio.h"
#include <boost/asio/posix/stream_descriptor.hpp>
#include "common/Snapshot.h"
#include "common/Trace.h"
#include "shell/UpgradeChannel.h"
#include "shell/UpgradeCommand.h"

namespace quillmark {

class Upgrade {
 public:
  // From the start to the child's asking, while this process serves on: a
  // program that reads its settings and opens its trace.
  static constexpr std::chrono::seconds kAskWithin{10};
  // From the snapshot to the child's ready, while this process is paused
  // and no terminal is answered: the least, and what each MiB of the
  // snapshot adds (the child reads it, rebuilds every session, takes over
  // the descriptors: 10,000 idle sessions are 5.0 MiB, taken over in 0.26
  // s, so about five times what it needs).
  static constexpr std::chrono::milliseconds kReadyWithin{2000};
  static constexpr std::chrono::milliseconds kReadyPerMiB{250};
  static std::chrono::milliseconds ReadyWithin(size_t snapshotBytes);
  // Names the program to start instead of this one (tests: a program that
  // fails in a chosen way).
  static constexpr const char* kProgramVariable = "QUILLMARK_UPGRADE_PROGRAM";

  // `save` writes the whole snapshot; `succeeded` ends the process.
  Upgrade(ProcessTrace& processTrace, std::vector<std::string> arguments,
          std::function<HandOverCount(SnapshotWriter&)> save, std::function<void()> succeeded);
  ~Upgrade();

  // `waiter` hears the outcome: of this upgrade, or of the one under way.
  void Start(UpgradeWaiter waiter);
  bool Underway() const { return child_ > 0; }

 private:
  std::string Program() const;
  void Spawn(int childEnd);
  void WaitForAsking();
  void Asked();
  void HandOver();
  // "PID N ended before it was ready (exit status 3)", once it has ended.
  std::string Ended();
  void Fail(const std::string& why);
  void Tell(const UpgradeOutcome& outcome);
  void EndChild();

  ProcessTrace& processTrace_;
  ObjectTrace trace_;
  ErrorObject error_;
  std::vector<std::string> arguments_;
  std::function<HandOverCount(SnapshotWriter&)> save_;
  std::function<void()> succeeded_;
  std::vector<UpgradeWaiter> waiters_;
  pid_t child_ = -1;
  uint64_t attempt_ = 0;
  // The child's pidfd: readable once it has ended.
  int childProcess_ = -1;
  std::unique_ptr<UpgradeChannel> channel_;
  std::unique_ptr<asio::posix::stream_descriptor> readable_, ended_;
  asio::steady_timer deadline_;
};

}  // namespace quillmark
