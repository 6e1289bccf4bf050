#include "common/TraceEscape.h"

#include <gtest/gtest.h>

#include <string>

#include "common/modGlobal.h"

namespace quillmark {
namespace {

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

bool PrintableAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

std::string Escaped(std::string_view bytes) {
  std::string out;
  AppendTraceEscaped(out, bytes);
  return out;
}

TEST(TraceEscape, EachKindOfByte) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"", ""},
      {"plain text 50%", "plain text 50%"},
      {"\r\n\t", "\\r\\n\\t"},
      {"a\\b", "a\\\\b"},
      {std::string("\0\x01\x1b\x1f", 4), "\\x00\\x01\\x1B\\x1F"},
      {"\x7f", "\\x7F"},
      {"\x80\x9f\xa0\xc9\xef\xff", "\\x80\\x9F\\xA0\\xC9\\xEF\\xFF"},
      {" ~", " ~"},
      {"\\x41", "\\\\x41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.raw), c.escaped) << c.escaped;
    EXPECT_EQ(TraceUnescaped(c.escaped), c.raw) << c.escaped;
  }
}

TEST(TraceEscape, EveryByteIsPrintableAsciiAndComesBack) {
  const std::string all = AllBytes() + AllBytes();
  const std::string escaped = Escaped(all);
  EXPECT_TRUE(PrintableAscii(escaped));
  EXPECT_EQ(TraceUnescaped(escaped), all);
  // Appends to what is there.
  std::string out = "head ";
  AppendTraceEscaped(out, "\x1b");
  EXPECT_EQ(out, "head \\x1B");
}

TEST(TraceEscape, RawDataAndPrintableFormsInOnePassAreTheFormsEscaped) {
  const std::string all = AllBytes();
  std::string logData, encoded;
  AppendLogDataEscaped(logData, all);
  AppendEncodedEscaped(encoded, all);
  EXPECT_EQ(logData, Escaped(FormatLogData(all)));
  EXPECT_EQ(encoded, Escaped(EncodeEscapes(all)));
  EXPECT_TRUE(PrintableAscii(logData));
  EXPECT_TRUE(PrintableAscii(encoded));
  EXPECT_EQ(TraceUnescaped(logData), FormatLogData(all));
  std::string one;
  AppendLogDataEscaped(one, "\x1c\\\xff");
  EXPECT_EQ(one, "^\\\\\\\\\\xFF");
}

// Traces written before every byte was escaped hold the bytes themselves;
// only CR, LF and the backslash were escaped then.
TEST(TraceEscape, TheOlderFormReadsAsItWasMeant) {
  struct Case {
    std::string field, raw;
  } cases[] = {
      {"\x1b[2J\xff\xef\t", "\x1b[2J\xff\xef\t"},
      {"a\\\\x41", "a\\x41"},
      {"\\r\\n", "\r\n"},
      // A backslash that starts no escape stands for itself.
      {"end\\", "end\\"},
      {"\\q", "\\q"},
      {"\\x4", "\\x4"},
      {"\\xG1", "\\xG1"},
      {"\\x4a", "\\x4a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceUnescaped(c.field), c.raw) << c.field;
}

}  // namespace
}  // namespace quillmark
