/*
 * Puts the words of a live upgrade into text and back, and carries them, with open descriptors
 * beside them, over a Unix socket that keeps packet boundaries, so no length or terminator is
 * sent. Send encodes one message into one packet; Receive waits for a packet until its deadline,
 * collects the descriptors and decodes the text. A text that fits no known word is decoded as
 * Unknown rather than rejected, so the caller decides what to do with it.
 */
#include "shell/UpgradeChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/Error.h"

namespace quillmark {

namespace {
// Call this straight after the failed call: the reason is taken from errno, which a call in
// between could replace.
Error ChannelError(const char* what) {
  return Error(ErrorNumber::Socket, std::string(what) + ": " + std::strerror(errno));
}
constexpr size_t kMaxText = 4096;

// The words on the wire; a successor of another build reads the same.
constexpr std::string_view kHello = "HELLO", kSnapshot = "SNAPSHOT ", kDescriptors = "FDS", kReady = "READY",
                           kRefused = "REFUSED ";
constexpr std::string_view kTakenOver = "OK ", kFailed = "FAILED ";
// A Refused message is cut to this, well inside one message.
constexpr size_t kMaxWhy = 1000;

bool StartsWith(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

// Takes a number off the front of `text`: "12 345" gives 12 and leaves " 345". Without digits, or
// when the number does not fit the type, `text` stays as it was.
template <class Number>
bool ReadNumber(std::string_view& text, Number& number) {
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(at - text.data()));
  return true;
}
}  // namespace

std::string UpgradeMessage::Encode() const {
  switch (kind) {
    case Kind::Hello: return std::string(kHello);
    case Kind::Snapshot:
      return std::string(kSnapshot) + std::to_string(batches) + " " + std::to_string(pausedAt);
    case Kind::Descriptors: return std::string(kDescriptors);
    case Kind::Ready: return std::string(kReady);
    case Kind::Refused: return std::string(kRefused) + text.substr(0, kMaxWhy);
    case Kind::Unknown: break;
  }
  // An Unknown message goes out as the text it came with.
  return text;
}

UpgradeMessage UpgradeMessage::Decode(std::string_view text) {
  if (text == kHello) return Hello();
  if (text == kDescriptors) return Descriptors();
  if (text == kReady) return Ready();
  if (StartsWith(text, kRefused)) return Refused(std::string(text.substr(kRefused.size())));
  if (StartsWith(text, kSnapshot)) {
    // "SNAPSHOT <batches> <paused at>"
    std::string_view rest = text.substr(kSnapshot.size());
    // "SNAPSHOT 3 81250" gives 3 batches, then the space, then 81250. Each step runs only if the
    // one before it succeeded, and anything left over makes the whole text Unknown, so a
    // half-filled message is not returned.
    UpgradeMessage m = Snapshot(0, 0);
    const bool batches = ReadNumber(rest, m.batches);
    const bool space = batches && StartsWith(rest, " ");
    if (space) rest.remove_prefix(1);
    if (space && ReadNumber(rest, m.pausedAt) && rest.empty()) return m;
  }
  return {Kind::Unknown, 0, 0, std::string(text)};
}

std::string UpgradeOutcome::Encode() const {
  return Succeeded() ? std::string(kTakenOver) + std::to_string(successor) : std::string(kFailed) + why;
}

std::optional<UpgradeOutcome> UpgradeOutcome::Decode(std::string_view text) {
  if (StartsWith(text, kFailed)) return Failed(std::string(text.substr(kFailed.size())));
  if (!StartsWith(text, kTakenOver)) return std::nullopt;
  std::string_view rest = text.substr(kTakenOver.size());
  pid_t pid = 0;
  // "OK 12x" and "OK 0" are no outcomes: a successor of 0 would read as a failure.
  if (!ReadNumber(rest, pid) || !rest.empty() || pid <= 0) return std::nullopt;
  return TakenOver(pid);
}

UpgradeChannel::~UpgradeChannel() { Close(); }

void UpgradeChannel::Pair(int& one, int& other) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw ChannelError("socketpair");
  one = fds[0];
  other = fds[1];
}

// Forgetting the number makes a second Close, such as the destructor's, do nothing.
void UpgradeChannel::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UpgradeChannel::Send(const UpgradeMessage& sent, const std::vector<int>& descriptors) {
  if (descriptors.size() > kDescriptorsPerMessage) throw Error::Overflow();
  const std::string text = sent.Encode();
  iovec data{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kDescriptorsPerMessage));
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // The length without the padding at the end; msg_controllen above counts the padding too.
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
  }
  for (;;) {
    // Without MSG_NOSIGNAL, a closed other end would raise SIGPIPE instead of returning an error.
    if (::sendmsg(fd_, &message, MSG_NOSIGNAL) >= 0) return;
    if (errno != EINTR) throw ChannelError("Cannot send to the other program");
  }
}

UpgradeChannel::Received UpgradeChannel::Receive(UpgradeMessage& received, std::vector<int>& descriptors,
                                                 std::chrono::milliseconds wait) {
  // Descriptors left in the vector from an earlier call are forgotten, not closed, so the caller
  // must have taken them over by now.
  descriptors.clear();
  received = {};
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Worked out anew on each round, so interruptions do not lengthen the wait. It is held at 0
    // below, because poll takes a negative timeout as forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready[2] = {{fd_, POLLIN, 0}, {peer_, POLLIN, 0}};
    const int n = ::poll(ready, peer_ >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ChannelError("Cannot wait for the other program");
    if (n == 0) return Received::TimedOut;
    // A hang-up or an error shows here too, not only data; recvmsg then tells which it is.
    if (ready[0].revents != 0) break;
    return Received::Ended;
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
  if (n <= 0) return Received::Ended;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header as well: for three descriptors, the 12 bytes left after it give
    // 3.
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const size_t first = descriptors.size();
    descriptors.resize(first + count);
    std::memcpy(descriptors.data() + first, CMSG_DATA(header), count * sizeof(int));
  }
  // Those that did arrive are already open in this process, so they are closed before the error is
  // thrown.
  if (message.msg_flags & MSG_CTRUNC) {
    for (int fd : descriptors) ::close(fd);
    descriptors.clear();
    throw Error(ErrorNumber::Socket, "Descriptors were lost on the way (the open file limit?)");
  }
  received = UpgradeMessage::Decode(std::string_view(buffer, static_cast<size_t>(n)));
  return Received::Message;
}

}  // namespace quillmark
