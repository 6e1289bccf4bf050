#include "common/TraceEscape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

// The byte at a time form of `bytes` through `form`'s table.
std::string ThroughTable(std::string_view bytes, const TraceForm& form) {
  std::string out;
  for (char c : bytes) {
    const TracePiece& piece = form[static_cast<unsigned char>(c)];
    out.append(piece.text, piece.size);
  }
  return out;
}

// PutTraceForm's blocks, its runs between bytes to escape and its inline
// paths for one and two blocks, against the table byte by byte. The bytes
// stand in a buffer with the read room behind them filled with bytes that
// would be escaped, and the output in one with its write room marked.
std::string Put(std::string_view bytes, const TraceForm& form) {
  std::string in(bytes);
  in.append(kTraceFormReadRoom, '\x1b');
  std::string out(4 * bytes.size() + kTraceFormWriteRoom, '#');
  char* end = PutTraceForm(out.data(), in.data(), bytes.size(), form);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

TEST(TraceEscape, EachFormAsItsTableAndEachTableAsItsForm) {
  // Each table as the one-pass forms and the escapes.
  const std::string all = AllBytes();
  EXPECT_EQ(ThroughTable(all, kTraceTextForm), Escaped(all));
  std::string logData, encoded;
  AppendLogDataEscaped(logData, all);
  AppendEncodedEscaped(encoded, all);
  EXPECT_EQ(ThroughTable(all, kTraceLogDataForm), logData);
  EXPECT_EQ(ThroughTable(all, kTraceEncodedForm), encoded);
  // A byte stands for itself in every form exactly where it needs no
  // escape: the block-wise look serves all three.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool plain = Escaped(one) == one;
    for (const TraceForm* form : {&kTraceTextForm, &kTraceLogDataForm, &kTraceEncodedForm})
      EXPECT_EQ(ThroughTable(one, *form) == one, plain) << b;
  }
}

TEST(TraceEscape, TheBlockWiseFormIsTheTablesForEveryByteAtEveryPlace) {
  struct Form {
    const char* name;
    const TraceForm* table;
  } forms[] = {{"text", &kTraceTextForm}, {"raw data", &kTraceLogDataForm}, {"printable", &kTraceEncodedForm}};
  for (const Form& f : forms) {
    // Every byte at every place of lengths up to past four blocks: the
    // first and last byte of each block, the inline paths' lengths (up to
    // 16 and up to 32) and the loop's.
    for (int b = 0; b < 256; ++b) {
      for (size_t n : {size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32},
                       size_t{33}, size_t{47}, size_t{48}, size_t{49}, size_t{70}}) {
        for (size_t at = 0; at < n; ++at) {
          std::string bytes(n, 'x');
          bytes[at] = static_cast<char>(b);
          ASSERT_EQ(Put(bytes, *f.table), ThroughTable(bytes, *f.table)) << f.name << " " << b << " at " << at << " of " << n;
        }
      }
    }
    // Every length from nothing to five blocks, plain, all escaped, and
    // every other byte escaped; long runs of each; all 256 byte values in
    // one text, twice and shifted so that they meet every place of a block.
    for (size_t n = 0; n <= 80; ++n) {
      std::string alternate(n, 'a');
      for (size_t i = 0; i < n; i += 2) alternate[i] = '\x1b';
      for (const std::string& bytes : {std::string(n, 'p'), std::string(n, '\x1c'), std::string(n, '\\'), alternate})
        ASSERT_EQ(Put(bytes, *f.table), ThroughTable(bytes, *f.table)) << f.name << " length " << n;
    }
    for (const std::string& bytes : {std::string(4096, 'p'), std::string(4096, '\xff'), std::string(4000, 'p') + "\x01"})
      EXPECT_EQ(Put(bytes, *f.table), ThroughTable(bytes, *f.table)) << f.name << " long run";
    const std::string all = AllBytes() + AllBytes();
    for (size_t shift = 0; shift < 16; ++shift)
      EXPECT_EQ(Put(all.substr(shift), *f.table), ThroughTable(all.substr(shift), *f.table)) << f.name << " shift " << shift;
  }
}

// Three digits at a time from the table: every value a second's
// microseconds can take.
TEST(TraceEscape, EveryMicrosecondsValueHasItsSixDigits) {
  char field[8];
  char want[8];
  for (uint32_t us = 0; us < 1'000'000; ++us) {
    std::snprintf(want, sizeof want, "%06u", us);
    ASSERT_EQ(PutTraceMicroseconds(field, us), field + 6);
    ASSERT_EQ(std::string_view(field, 6), std::string_view(want, 6)) << us;
  }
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
