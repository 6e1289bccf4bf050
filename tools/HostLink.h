#pragma once
// A host application's side of the base port: one TCP connection that
// carries frames (a decimal terminal number, the data, then 0xFF 0xEF), and
// the small encodings that ride inside them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::tools {

// One frame without its terminator. Terminal 0 is the base station itself.
struct Frame {
  int terminal = 0;
  std::string data;
};

class HostLink {
 public:
  // Connects to address:port, from the local address `from` when it is not
  // empty (the server keeps one host link per remote address). Throws
  // std::runtime_error when the connection cannot be made.
  HostLink(const std::string& address, int port, const std::string& from = "");
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Sends one frame in a single write: the server cuts frames out of each
  // block it reads and never joins a frame split across two blocks.
  void Send(int terminal, std::string_view data);
  // The next frame, waiting at most timeoutMs (negative: no limit); nothing
  // on timeout or when the server has closed the connection.
  std::optional<Frame> Receive(int timeoutMs);
  bool Closed() const { return closed_; }
  int Fd() const { return fd_; }

 private:
  std::optional<Frame> TakeFrame();
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

// One-character numbers: the character whose code is that of "0" plus n,
// so 10 is ":" and -1 is "/".
inline char Digit(int n) { return static_cast<char>('0' + n); }
inline int Number(char c) { return static_cast<unsigned char>(c) - '0'; }

// A field value as replies carry it: "=", the field's ID digit, the length
// digit, the value.
struct FieldValue {
  int id = 0;
  std::string value;
};
// Splits a run of field values; nothing when the text is not such a run.
std::optional<std::vector<FieldValue>> ParseFieldValues(std::string_view text);

// The printable escape form: characters outside 32..126 as "%" and three
// decimal digits, and "%%" for "%", so the text can be typed back.
std::string Printable(std::string_view raw);

}  // namespace quillmark::tools
