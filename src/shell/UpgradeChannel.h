#pragma once
// The line between a server and its successor during a live upgrade: a
// Unix socket pair of whole messages (SOCK_SEQPACKET), each a short text
// with descriptors passed beside it (SCM_RIGHTS). Blocking, with deadlines:
// it is used only while the handover pauses the event loop.
//
// Every word of a live upgrade is declared here, once, and nowhere else
// spelled out. On the channel, in the order they pass:
//   successor -> server  Hello        it has started and asks for the state
//   server -> successor  Snapshot     the snapshot's file beside it; how many
//                                     Descriptors follow, and when it paused
//   server -> successor  Descriptors  up to 250 of them beside each
//   successor -> server  Ready        it serves: the server may end
//                        Refused      it cannot take the snapshot, and why
// and from the server to a waiting `quillmark --upgrade` (UpgradeCommand.h):
//   UpgradeOutcome       taken over by PID N, or failed and why.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

struct UpgradeMessage {
  enum class Kind { Hello, Snapshot, Descriptors, Ready, Refused, Unknown };

  Kind kind = Kind::Unknown;
  // Snapshot: the Descriptors messages that follow it.
  size_t batches = 0;
  // Snapshot: when the server paused, on its steady clock, in microseconds
  // (the successor measures the pause on the same clock).
  int64_t pausedAt = 0;
  // Refused: why; Unknown: the text as it came.
  std::string text;

  static UpgradeMessage Hello() { return {Kind::Hello, 0, 0, {}}; }
  static UpgradeMessage Snapshot(size_t batches, int64_t pausedAt) { return {Kind::Snapshot, batches, pausedAt, {}}; }
  static UpgradeMessage Descriptors() { return {Kind::Descriptors, 0, 0, {}}; }
  static UpgradeMessage Ready() { return {Kind::Ready, 0, 0, {}}; }
  static UpgradeMessage Refused(std::string why) { return {Kind::Refused, 0, 0, std::move(why)}; }

  // The text on the channel, and back: any other text is Unknown.
  std::string Encode() const;
  static UpgradeMessage Decode(std::string_view text);
};

// The server's word to a waiting `quillmark --upgrade`.
struct UpgradeOutcome {
  // The successor that serves now; 0 when the upgrade failed.
  pid_t successor = 0;
  std::string why;

  static UpgradeOutcome TakenOver(pid_t successor) { return {successor, {}}; }
  static UpgradeOutcome Failed(std::string why) { return {0, std::move(why)}; }
  bool Succeeded() const { return successor > 0; }

  std::string Encode() const;
  // nullopt when `text` is no outcome.
  static std::optional<UpgradeOutcome> Decode(std::string_view text);
};

class UpgradeChannel {
 public:
  // The kernel passes at most 253 descriptors in one message.
  static constexpr size_t kDescriptorsPerMessage = 250;
  // The environment variables naming, in the successor, its end of the
  // channel and its predecessor's PID.
  static constexpr const char* kChannelVariable = "QUILLMARK_UPGRADE_SOCKET";
  static constexpr const char* kPredecessorVariable = "QUILLMARK_UPGRADE_FROM";

  enum class Received { Message, Ended, TimedOut };

  explicit UpgradeChannel(int fd = -1) : fd_(fd) {}
  ~UpgradeChannel();
  UpgradeChannel(const UpgradeChannel&) = delete;
  UpgradeChannel& operator=(const UpgradeChannel&) = delete;

  // Both ends, close-on-exec; fails with an Error.
  static void Pair(int& one, int& other);

  int Descriptor() const { return fd_; }
  void Close();
  // The process at the other end, as a pidfd this object does not own: once
  // it has ended, Receive says Ended even while another process (a child of
  // it) still holds that end.
  void WatchPeer(int processDescriptor) { peer_ = processDescriptor; }
  // Fails with an Error when the other end is gone.
  void Send(const UpgradeMessage& message, const std::vector<int>& descriptors = {});
  // Ended: the other end has closed, or its process has ended (a message it
  // sent before is still received first). Received descriptors are
  // close-on-exec.
  Received Receive(UpgradeMessage& message, std::vector<int>& descriptors, std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  int peer_ = -1;
};

}  // namespace quillmark
