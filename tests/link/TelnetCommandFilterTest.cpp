/*
 * Checks that the filter removes telnet commands from received bytes and leaves the typed ones.
 * One table of inputs is run whole, cut in two at each position and byte by byte, and the result
 * must be the same, since a command may be split between reads. The filter therefore carries state
 * from call to call, and each run starts with a new one.
 */
#include "link/TelnetCommandFilter.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmark {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string received;
  std::string typed;
};

// Inputs containing NUL need the s suffix, or the string would end there. Literals are split after
// some hex escapes because a following letter such as b would be read as another hex digit.
const Case kCases[] = {
    {"plain typing", "abc\x1b[A", "abc\x1b[A"},
    {"the client's answers to the offer", "\xFF\xFD\x01\xFF\xFD\x03"s, ""},
    {"options between keys", "a\xFF\xFB\x18" "b\xFF\xFE\x1F" "c"s, "abc"},
    {"two-byte commands", "\xFF\xF1x\xFF\xF9y\xFF\xF4"s, "xy"},
    {"IAC IAC is the byte 255", "a\xFF\xFF" "b"s, "a\xFF" "b"s},
    {"IAC IAC IAC WILL ECHO", "\xFF\xFF\xFF\xFB\x01z"s, "\xFF" "z"s},
    {"a subnegotiation with IAC IAC inside", "k\xFF\xFA\x18\x00VT\xFF\xFF" "220\xFF\xF0m"s, "km"},
    {"window size subnegotiation", "\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0" "1"s, "1"},
    {"Enter as CR NUL", "12\r\0" "3"s, "12\r3"},
    {"Enter as CR LF", "12\r\n3"s, "12\r3"},
    {"a bare CR", "\r3"s, "\r3"},
    {"CR CR NUL", "\r\r\0"s, "\r\r"},
    {"a NUL or LF not after CR is typing", "\0\n"s, "\0\n"s},
    {"the esc sequence of a key around a command", "\x1b\xFF\xF1[A"s, "\x1b[A"},
};

TEST(TelnetCommandFilter, DropsCommandsInOneRead) {
  for (const Case& c : kCases) {
    TelnetCommandFilter filter;
    EXPECT_EQ(std::string(filter.Filter(c.received)), c.typed) << c.name;
  }
}

TEST(TelnetCommandFilter, DropsCommandsSplitAtEveryPosition) {
  for (const Case& c : kCases) {
    // Starts at 1 and stops before the size, so neither part is empty; one-byte inputs would have
    // no cut.
    for (size_t cut = 1; cut < c.received.size(); ++cut) {
      TelnetCommandFilter filter;
      std::string typed(filter.Filter(std::string_view(c.received).substr(0, cut)));
      typed += filter.Filter(std::string_view(c.received).substr(cut));
      EXPECT_EQ(typed, c.typed) << c.name << ", cut at " << cut;
    }
  }
}

TEST(TelnetCommandFilter, DropsCommandsArrivingByteByByte) {
  for (const Case& c : kCases) {
    TelnetCommandFilter filter;
    std::string typed;
    for (char byte : c.received) typed += filter.Filter(std::string_view(&byte, 1));
    EXPECT_EQ(typed, c.typed) << c.name;
  }
}

TEST(TelnetCommandFilter, AnEmptyReadChangesNothing) {
  TelnetCommandFilter filter;
  EXPECT_EQ(filter.Filter("\xFF"), "");
  // The empty read falls inside a command and must not reset it: FB 01 still completes it, leaving
  // "q".
  EXPECT_EQ(filter.Filter(""), "");
  EXPECT_EQ(filter.Filter("\xFB\x01q"), "q");
}

TEST(TelnetCommandFilter, TheOfferIsWillEchoThenWillSuppressGoAhead) {
  EXPECT_EQ(std::string(TelnetCommandFilter::kOffer), "\xFF\xFB\x01\xFF\xFB\x03"s);
}

}  // namespace
}  // namespace quillmark
