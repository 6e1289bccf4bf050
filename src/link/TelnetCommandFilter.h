#pragma once
// What a standard telnet client types, without its telnet protocol: every
// command (IAC ...) is dropped wherever it stands, also when a read ends in
// the middle of one; IAC IAC is the data byte 255. The client's Enter (CR
// NUL, or CR LF) arrives as the CR that terminals send.

#include <string>
#include <string_view>

namespace quillmark {

class TelnetCommandFilter {
 public:
  // Sent at the start of a connection: the server echoes and needs no
  // go-ahead, so the client leaves line mode and local echo.
  static constexpr std::string_view kOffer{"\xFF\xFB\x01\xFF\xFB\x03", 6};

  // The typed bytes of `received`; valid until the next call.
  std::string_view Filter(std::string_view received);
  // Where the filter stands between reads, as a number, for a live upgrade.
  int Position() const { return static_cast<int>(state_); }
  void Position(int position);

 private:
  enum class State { Data, CarriageReturn, Command, Option, Subnegotiation, SubnegotiationCommand };
  void Step(char byte);

  State state_ = State::Data;
  std::string typed_;
};

}  // namespace quillmark
