#pragma once
// The line between a server and its successor during a live upgrade: a
// Unix socket pair of whole messages (SOCK_SEQPACKET), each a short text
// with descriptors passed beside it (SCM_RIGHTS). Blocking, with deadlines:
// it is used only while the handover pauses the event loop.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

class UpgradeChannel {
 public:
  // The kernel passes at most 253 descriptors in one message.
  static constexpr size_t kDescriptorsPerMessage = 250;
  // The environment variable naming the successor's end of the channel.
  static constexpr const char* kVariable = "QUILLMARK_UPGRADE_SOCKET";

  explicit UpgradeChannel(int fd = -1) : fd_(fd) {}
  ~UpgradeChannel();
  UpgradeChannel(const UpgradeChannel&) = delete;
  UpgradeChannel& operator=(const UpgradeChannel&) = delete;

  // Both ends, close-on-exec; fails with an Error.
  static void Pair(int& one, int& other);

  int Descriptor() const { return fd_; }
  void Close();
  // Fails with an Error when the other end is gone.
  void Send(std::string_view text, const std::vector<int>& descriptors = {});
  // False when the other end has closed, or nothing came within `wait`.
  // Received descriptors are close-on-exec.
  bool Receive(std::string& text, std::vector<int>& descriptors, std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace quillmark
