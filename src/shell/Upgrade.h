#pragma once
// The predecessor's half of a live upgrade (SIGUSR2): starts the program at
// its own path as a child, and once the child asks, pauses the loop to hand
// it a snapshot of all state and every descriptor, then waits for its
// ready. Any failure leaves this process serving as it was, with an error
// line; success ends this process (through `succeeded`), telling no host.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Asio.h"
#include <boost/asio/posix/stream_descriptor.hpp>
#include "common/Trace.h"
#include "shell/UpgradeChannel.h"

namespace quillmark {

class SnapshotWriter;

class Upgrade {
 public:
  // From the start to the successor's ready.
  static constexpr std::chrono::seconds kReadyWithin{10};
  // Names the program to start instead of this one (tests: a program that
  // fails in a chosen way).
  static constexpr const char* kProgramVariable = "QUILLMARK_UPGRADE_PROGRAM";

  struct Counts {
    size_t sessions = 0, terminalLinks = 0, hostLinks = 0;
  };
  // `save` writes the whole snapshot; `succeeded` ends the process.
  Upgrade(ProcessTrace& processTrace, std::vector<std::string> arguments,
          std::function<Counts(SnapshotWriter&)> save, std::function<void()> succeeded);
  ~Upgrade();

  void Start();
  bool Underway() const { return child_ > 0; }

 private:
  std::string Program() const;
  void Spawn(int childEnd);
  void WaitForHello();
  void Asked();
  void HandOver();
  void Fail(const std::string& why);
  void EndChild();

  ProcessTrace& processTrace_;
  ObjectTrace trace_;
  ErrorObject error_;
  std::vector<std::string> arguments_;
  std::function<Counts(SnapshotWriter&)> save_;
  std::function<void()> succeeded_;
  pid_t child_ = -1;
  std::unique_ptr<UpgradeChannel> channel_;
  std::unique_ptr<asio::posix::stream_descriptor> readable_;
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace quillmark
