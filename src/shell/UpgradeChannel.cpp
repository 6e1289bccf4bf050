/*
 * Carries short texts with open descriptors beside them between two processes over a Unix socket
 * pair. Pair makes the two ends, and an UpgradeChannel then owns one of them and closes it when
 * destroyed. Send passes duplicates, so the sender still has to close its own descriptors; Receive
 * hands the new ones to its caller, who must close them.
 */
#include "shell/UpgradeChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Error.h"

namespace quillmark {

namespace {
// Reads errno, so it has to be called straight after the failing call.
Error ChannelError(const char* what) {
  return Error(ErrorNumber::Socket, std::string(what) + ": " + std::strerror(errno));
}
constexpr size_t kMaxText = 4096;
}  // namespace

UpgradeChannel::~UpgradeChannel() { Close(); }

void UpgradeChannel::Pair(int& one, int& other) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw ChannelError("socketpair");
  one = fds[0];
  other = fds[1];
}

// Setting fd_ to -1 makes a second call harmless, such as the destructor's after an explicit
// Close.
void UpgradeChannel::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UpgradeChannel::Send(std::string_view text, const std::vector<int>& descriptors) {
  if (descriptors.size() > kDescriptorsPerMessage) throw Error::Overflow();
  // iovec has no const form; sendmsg only reads the text.
  iovec data{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kDescriptorsPerMessage));
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: on 64-bit Linux one
    // descriptor gives 24 and 20.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end this
    // process. A SOCK_SEQPACKET message goes whole or not at all, so there is no remainder to
    // send.
    if (::sendmsg(fd_, &message, MSG_NOSIGNAL) >= 0) return;
    if (errno != EINTR) throw ChannelError("Cannot send to the other program");
  }
}

bool UpgradeChannel::Receive(std::string& text, std::vector<int>& descriptors, std::chrono::milliseconds wait) {
  descriptors.clear();
  text.clear();
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // The time left is worked out anew after an interruption, so signals cannot stretch the wait.
    // It is kept at 0 or more because poll takes a negative timeout as no limit.
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    break;
  }
  char buffer[kMaxText];
  iovec data{buffer, sizeof buffer};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kDescriptorsPerMessage));
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t n;
  do n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: with 3 descriptors on 64-bit Linux, (28 - 16) / 4 = 3.
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const size_t first = descriptors.size();
    descriptors.resize(first + count);
    std::memcpy(descriptors.data() + first, CMSG_DATA(header), count * sizeof(int));
  }
  // Some descriptors may have arrived although others were dropped. They are closed here because
  // the caller gets an exception and no list to close.
  if (message.msg_flags & MSG_CTRUNC) {
    for (int fd : descriptors) ::close(fd);
    descriptors.clear();
    throw Error(ErrorNumber::Socket, "Descriptors were lost on the way (the open file limit?)");
  }
  text.assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace quillmark
