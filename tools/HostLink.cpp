/*
 * Opens one TCP connection to the base port and turns its byte stream into frames and back. The
 * constructor connects or throws; after that, Send writes a frame with its terminator, and Receive
 * gathers bytes in buffer_ until TakeFrame can cut a complete frame from them. Both set closed_
 * when the connection fails or ends, and nothing reopens it. ParseFieldValues and Printable use no
 * connection and only work on the data inside a frame.
 */
#include "HostLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/modGlobal.h"

namespace quillmark::tools {

namespace {

// Data must not hold this pair, since TakeFrame ends a frame at the first one it finds.
const std::string_view kTerminator = "\xFF\xEF";

sockaddr_in Address(const std::string& text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + text);
  return a;
}

}  // namespace

HostLink::HostLink(const std::string& address, int port, const std::string& from) {
  // Checked before the cast to 16 bits in Address, which would turn 65537 into port 1.
  if (port <= 0 || port > 65535) throw std::runtime_error("not a port: " + std::to_string(port));
  sockaddr_in remote = Address(address, port);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Sends small frames at once instead of holding them until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!from.empty()) {
    sockaddr_in local = Address(from, 0);
    // Port 0 in the local address lets the system choose a free port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::string why = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("cannot use local address " + from + ": " + why);
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    // The reason is copied first because close may change errno. The destructor does not run when
    // a constructor throws, so the socket is closed by hand.
    std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port) + ": " + why);
  }
}

HostLink::~HostLink() {
  if (fd_ >= 0) ::close(fd_);
}

void HostLink::Send(int terminal, std::string_view data) {
  std::string frame = std::to_string(terminal);
  frame.append(data).append(kTerminator);
  std::string_view rest = frame;
  while (!rest.empty() && !closed_) {
    // The kernel may take only part of the frame, so the loop sends the rest. MSG_NOSIGNAL turns a
    // lost peer into an error return instead of a SIGPIPE that would end the program.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<Frame> HostLink::TakeFrame() {
  size_t end = buffer_.find(kTerminator);
  // An incomplete frame stays in buffer_ until later bytes complete it.
  if (end == std::string::npos) return std::nullopt;
  std::string raw = buffer_.substr(0, end);
  buffer_.erase(0, end + kTerminator.size());
  Frame frame;
  size_t digits = 0;
  while (digits < raw.size() && raw[digits] >= '0' && raw[digits] <= '9') ++digits;
  // Outbound numbers are short decimal numbers; anything else shows as -1.
  frame.terminal = digits > 0 && digits < 10 ? std::stoi(raw.substr(0, digits)) : -1;
  frame.data = raw.substr(digits);
  return frame;
}

std::optional<Frame> HostLink::Receive(int timeoutMs) {
  for (;;) {
    // Buffered frames come first, so those that arrived before the close are still delivered.
    if (auto frame = TakeFrame()) return frame;
    if (closed_) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // Timeout and poll failure leave closed_ unset; callers tell them from a closed connection
    // with Closed().
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::vector<FieldValue>> ParseFieldValues(std::string_view text) {
  std::vector<FieldValue> values;
  while (!text.empty()) {
    // The shortest value is three characters with length 0. "=12ab=23hid" gives field 1 "ab" and
    // field 2 "hid"; empty text gives an empty list, not a failure.
    if (text.size() < 3 || text[0] != '=') return std::nullopt;
    int length = Number(text[2]);
    if (length < 0 || text.size() < 3 + static_cast<size_t>(length)) return std::nullopt;
    values.push_back({Number(text[1]), std::string(text.substr(3, static_cast<size_t>(length)))});
    text.remove_prefix(3 + static_cast<size_t>(length));
  }
  return values;
}

std::string Printable(std::string_view raw) {
  // The shared encoder leaves "%" as it is; double it between the pieces.
  std::string out;
  for (size_t start = 0;;) {
    size_t percent = raw.find('%', start);
    // Without a further "%", the count is huge and substr stops at the end of the text. A "%" in
    // last place leaves an empty final piece.
    out += EncodeEscapes(raw.substr(start, percent - start));
    if (percent == std::string_view::npos) return out;
    out += "%%";
    start = percent + 1;
  }
}

}  // namespace quillmark::tools
