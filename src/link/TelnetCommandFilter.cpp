/*
 * Separates typed bytes from telnet commands with a state machine fed one byte at a time. Filter
 * runs Step over a read, and Step appends what was typed to typed_. state_ outlives the call, so a
 * command split between two reads is still dropped whole, and Position can put that state back
 * from a number.
 */
#include "link/TelnetCommandFilter.h"

namespace quillmark {

namespace {
constexpr char kIac = '\xFF';
constexpr char kSb = '\xFA';
constexpr char kSe = '\xF0';
constexpr char kCr = '\r';

bool NegotiatesOption(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  return b >= 251 && b <= 254;  // WILL, WONT, DO, DONT
}
}  // namespace

std::string_view TelnetCommandFilter::Filter(std::string_view received) {
  // Typing without a command or a CR passes as it is.
  if (state_ == State::Data && received.find_first_of(std::string_view("\xFF\r", 2)) == received.npos)
    return received;
  typed_.clear();
  for (char byte : received) Step(byte);
  return typed_;
}

void TelnetCommandFilter::Step(char byte) {
  switch (state_) {
    case State::CarriageReturn:
      state_ = State::Data;
      // CR LF x gives CR x. After CR x the x falls through as data, so an IAC there still opens a
      // command.
      if (byte == '\0' || byte == '\n') return;
      [[fallthrough]];
    case State::Data:
      if (byte == kIac) {
        state_ = State::Command;
        return;
      }
      if (byte == kCr) state_ = State::CarriageReturn;
      typed_.push_back(byte);
      return;
    case State::Command:
      if (byte == kIac) {
        typed_.push_back(byte);
        state_ = State::Data;
      } else if (NegotiatesOption(byte)) {
        state_ = State::Option;
      } else if (byte == kSb) {
        state_ = State::Subnegotiation;
      } else {
        state_ = State::Data;
      }
      return;
    case State::Option:
      state_ = State::Data;
      return;
    case State::Subnegotiation:
      if (byte == kIac) state_ = State::SubnegotiationCommand;
      return;
    case State::SubnegotiationCommand:
      state_ = byte == kSe ? State::Data : State::Subnegotiation;
      return;
  }
}

void TelnetCommandFilter::Position(int position) {
  // Step has no case for a number outside the enum and would drop each byte from then on, so such
  // a number becomes Data.
  if (position < 0 || position > static_cast<int>(State::SubnegotiationCommand)) position = 0;
  state_ = static_cast<State>(position);
}

}  // namespace quillmark
