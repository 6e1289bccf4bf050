#include "common/TraceEscape.h"

#include <gtest/gtest.h>

#include <cstring>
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

// The block-wise look for escapes keeps the table's rule: every byte at
// every place of a block, and every length up to a block past the last one.
TEST(TraceEscape, TheLookThroughBlocksFindsWhatTheTableEscapes) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool escaped = Escaped(std::string(1, c)) != std::string(1, c);
    for (size_t at = 0; at < 16; ++at) {
      char block[16];
      std::memset(block, 'x', sizeof block);
      block[at] = c;
      EXPECT_EQ(NeedsTraceEscape16(block), escaped) << b << " at " << at;
    }
    for (size_t n = 1; n <= 70; ++n) {
      char room[70 + kTraceEscapeLookRoom];
      for (size_t at : {size_t{0}, n / 2, n - 1}) {
        std::memset(room, 'x', n);
        room[at] = c;
        EXPECT_EQ(NeedTraceEscapes(room, n), escaped) << b << " at " << at << " of " << n;
      }
      // The room behind the bytes holds nothing the look finds.
      std::memset(room, 'x', n);
      std::memset(room + n, c, kTraceEscapeLookRoom);
      EXPECT_FALSE(NeedTraceEscapes(room, n)) << b << " behind " << n;
    }
  }
  char none[kTraceEscapeLookRoom];
  EXPECT_FALSE(NeedTraceEscapes(none, 0));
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
