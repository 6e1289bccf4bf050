/*
 * Pins down the small conversions: dotted addresses to numbers, raw bytes to readable log text,
 * bytes to and from percent escapes, and single characters to and from numbers. Tables of inputs
 * cover the edges of each range, and two round trips run through the byte values to show that the
 * paired functions undo each other.
 */
#include <gtest/gtest.h>

#include "common/Error.h"
#include "common/modGlobal.h"
#include "common/modNetUtils.h"

namespace quillmark {

TEST(IPAddressToNumber, ReadsDottedAddresses) {
  // The first part weighs most: 10 * 16777216 + 1 * 65536 + 2 * 256 + 3 = 167838211.
  EXPECT_EQ(IPAddressToNumber("10.1.2.3"), 167838211.0);
  EXPECT_EQ(IPAddressToNumber("0.0.0.0"), 0.0);
  EXPECT_EQ(IPAddressToNumber("255.255.255.255"), 4294967295.0);
  // Parts after the fourth are ignored, so this equals 1.2.3.4.
  EXPECT_EQ(IPAddressToNumber("1.2.3.4.5"), 16909060.0);
  EXPECT_EQ(IPAddressToNumber("1.2.3.300"), 16909056.0 + 300);
}

TEST(IPAddressToNumber, RejectsMalformedAddresses) {
  for (const char* bad : {"1.2.3", "1.2.3.x", "", "1..2.3", "a.b.c.d"}) {
    EXPECT_THROW(IPAddressToNumber(bad), Error) << bad;
  }
}

// Bytes below 0x20 become a caret and the byte plus 0x40, so 0x1b gives "^[". Bytes 0x7f to 0x9f
// become a percent sign and two hex digits. The rest, the percent sign included, pass unchanged.
TEST(FormatLogData, MarksControlAndHighBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {std::string("A\x01" "B"), "A^AB"},
      {"\x1b", "^["},
      {std::string(1, '\0'), "^@"},
      {"\x1c\x1d\x1e\x1f", "^\\^]^^^_"},
      {"\x7f", "%7F"},
      {"\x9f", "%9F"},
      {"\xa0~%", "\xa0~%"},
      // Each edge of the three classes.
      {"\x1f\x20\x7e\x7f\x9f\xa0\xff", "^_ ~%7F%9F\xa0\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogData(c.in), c.out);
}

TEST(Escapes, EncodeWritesThreeDigits) {
  EXPECT_EQ(EncodeEscapes("\x1b[A"), "%027[A");
  EXPECT_EQ(EncodeEscapes(std::string(1, '\0')), "%000");
  EXPECT_EQ(EncodeEscapes("\xff"), "%255");
  // A percent sign is not escaped, which is why the round trip below leaves it out.
  EXPECT_EQ(EncodeEscapes("50%"), "50%");
}

// A percent sign takes up to three following characters as a decimal byte value. A group that is
// no number or exceeds 255 yields nothing: "%abcd" leaves "d" and "%65A" leaves "". A doubled
// percent sign gives one.
TEST(Escapes, DecodeFollowsTheStoredForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%013", "\r"},       {"a%%b", "a%b"},   {"%4", "\x04"},  {"%abcd", "d"},
      {"%300x", "x"},       {"%", ""},         {"x%", "x"},     {"%027OP", "\x1bOP"},
      {"%%027", "%027"},    {"%065%066", "AB"}, {"%65A", ""},   {"%65", "A"},
      {"%999", ""},         {"%abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeEscapes(c.in), c.out) << c.in;
}

TEST(Escapes, RoundTripWithoutPercent) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != '%') all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeEscapes(EncodeEscapes(all)), all);
}

TEST(OneCharacterNumbers, ConvertBothWays) {
  EXPECT_EQ(CharToNumber("0"), 0);
  EXPECT_EQ(CharToNumber(":"), 10);
  EXPECT_EQ(CharToNumber("A"), 17);
  EXPECT_EQ(CharToNumber(" "), -16);
  EXPECT_EQ(CharToNumber("/"), -1);
  EXPECT_EQ(CharToNumber("12"), 1);
  // The byte must be read as unsigned; a signed char would give -1 - 48.
  EXPECT_EQ(CharToNumber("\xff"), 255 - 48);
  EXPECT_THROW(CharToNumber(""), Error);
  EXPECT_EQ(NumberToChar(0), '0');
  EXPECT_EQ(NumberToChar(-1), '/');
  EXPECT_EQ(NumberToChar(17), 'A');
  // The valid range is -48 to 207, the bytes 0 to 255 less 48. Here 208 + 48 = 256 is one too
  // high, and -49 below is one too low.
  EXPECT_THROW(NumberToChar(208), Error);
  EXPECT_THROW(NumberToChar(-49), Error);
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    EXPECT_EQ(NumberToChar(CharToNumber(s)), s[0]);
  }
}

}  // namespace quillmark
