// Lines kept in binary form and formatted on the writer's thread read exactly
// as the lines formatted at once for a sink.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Error.h"
#include "common/Trace.h"
#include "common/TraceBuffer.h"
#include "common/TraceEscape.h"
#include "common/modGlobal.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

using quillmark::testing::ScopedEnv;
using quillmark::testing::TempDir;

// The counter is an int because a char would wrap round before it reached 256, and the loop would
// never end.
std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// The lines of every kind of part, written through one channel.
void WriteEveryKind(ProcessTrace& p) {
  // Writes nine lines in a fixed order: eight through WriteTrace and one error report. A part
  // added here goes through both runs of the test below, which also checks the number nine.
  ObjectTrace t = p.CreateObjectTrace("Quillmark", "Server").CreateChild("Base").CreateChild("Host");
  const std::string all = AllBytes();
  const std::string withBreaks = "a\rb\nc\\d\te";
  t.WriteTrace(3, "mobjSocket_Receive", "Length: ", all.size(), " Data: [", LogData{all}, "]");
  t.WriteTrace(3, "Commit", LogData{"^\\\x1c\r\n"}, LogData{""});
  t.WriteTrace(2, "ProcessESCSeq", "Buffer: [", Escaped{all}, "] ", Escaped{"\\\r"});
  // The two extremes of 64 bits stand beside zero, a negative and the narrower types, so a type or
  // sign lost on the way through the binary form would change the text.
  t.WriteTrace(1, "Numbers", INT64_MIN, ' ', UINT64_MAX, ' ', -1, ' ', 0u, ' ', int16_t{-300},
               ' ', static_cast<unsigned char>(200), ' ', 'x');
  t.WriteTrace(2, "Texts", withBreaks, std::string_view("|view|"), "literal", std::string());
  t.WriteTrace(1, "", "an empty source");
  t.WriteTrace(1, "Nothing");
  // 300 KiB is more than the quarter MiB of one writer chunk. The closing LF is part of the
  // message and must come out escaped, or Tails would see a tenth line.
  t.WriteTrace(3, "Large", std::string(300 * 1024, 'L'), "\n");
  ErrorObject e = t.ErrorObject();
  e.Capture(Error(ErrorNumber::Socket, "reset\r\nby \\ peer"));
  // With false the error is written but not thrown again, so the function returns normally.
  e.Report(false, 1, 100, "Send");
}

// Everything after the time field.
std::vector<std::string> Tails(const std::string& text) {
  // The time field differs between two runs, so each line is cut at its first TAB, which stays as
  // the first character. A line without a TAB makes substr throw. A closing LF adds no empty item,
  // and a last line without one is still kept.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    out.push_back(line.substr(line.find('\t')));
    start = end + 1;
  }
  return out;
}

// The lines `write` makes, formatted at once into a sink.
std::string WrittenAtOnce(const std::function<void(ProcessTrace&)>& write) {
  std::string text;
  ProcessTrace process;
  auto sink = std::make_shared<MemoryTraceSink>();
  process.AddSink(sink);
  write(process);
  for (const auto& line : sink->Lines()) text += line.text;
  return text;
}

// The same lines deferred to the trace's writing thread, as in its file.
std::string WrittenDeferred(const std::function<void(ProcessTrace&)>& write) {
  TempDir dir;
  const std::string path = dir.File("trace.log");
  {
    ScopedEnv trace("QUILLMARK_TRACE", path.c_str());
    ScopedEnv level("QUILLMARK_TRACE_LEVEL", nullptr);
    ProcessTrace process;
    process.Open("Quillmark", "Quillmark");
    EXPECT_TRUE(process.Deferred());
    write(process);
    process.Flush();
  }
  return TempDir::Read(path);
}

TEST(TraceRecord, DeferredLinesAreTheLinesFormattedAtOnce) {
  const std::string immediate = WrittenAtOnce(WriteEveryKind);
  const std::string written = WrittenDeferred(WriteEveryKind);
  const std::string& deferred = written;
  ASSERT_EQ(deferred.back(), '\n');
  const auto want = Tails(immediate), got = Tails(deferred);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got, want);
}

// A byte that needs an escape (each edge of the classes, CR, LF, TAB and
// backslash) anywhere in a part, of any length, short and long parts, in a
// text and in raw data: each line as the sink's.
TEST(TraceRecord, EscapesAreFoundAtEveryPlaceOfAPart) {
  static constexpr char kEscaped[] = {'\r', '\n', '\t', '\\', '\0', '\x1f', '\x7f', '\x80', '\xa0', '\xff'};
  const auto writeAll = [](ProcessTrace& p) {
    ObjectTrace t = p.CreateObjectTrace("Quillmark", "Server");
    for (const char c : kEscaped) {
      for (size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 70u}) {
        for (size_t at = 0; at < length; ++at) {
          std::string text(length, 'x');
          text[at] = c;
          t.WriteTrace(3, "Text", "n", text, 5, text);
          t.WriteTrace(3, "Data", LogData{text}, "|", LogData{std::string(length, '\x1c')});
        }
      }
    }
  };
  const std::string immediate = WrittenAtOnce(writeAll);
  const std::string written = WrittenDeferred(writeAll);
  const auto want = Tails(immediate), got = Tails(written);
  ASSERT_EQ(got.size(), 2u * std::size(kEscaped) * 221u);
  EXPECT_EQ(got, want);
  // The text's line of each byte, the byte in the middle of 33.
  for (size_t i = 0; i < std::size(kEscaped); ++i) {
    std::string text(33, 'x');
    text[16] = kEscaped[i];
    std::string escaped;
    AppendTraceEscaped(escaped, text);
    const size_t line = 2 * (221 * i + 1 + 2 + 3 + 4 + 5 + 7 + 8 + 9 + 15 + 16 + 17 + 31 + 16);
    EXPECT_EQ(got[line], "\t3\tServer\tText\tn" + escaped + "5" + escaped) << i;
  }
  for (const auto& tail : got)
    for (unsigned char c : tail) EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F)) << tail;
}

// The writer's own paths as the sink's line: channels up to and past the
// form it keeps in 32 and 64 bytes, one with a byte to escape; sources of
// one and two blocks and longer, with and without a byte to escape; text in
// the printable escape form of every length; many channels, so that two
// meet in one of the writer's slots.
TEST(TraceRecord, ChannelsSourcesAndPrintableFormsOfEveryLength) {
  const auto writeAll = [](ProcessTrace& p) {
    ObjectTrace root = p.CreateObjectTrace("Quillmark", "Server");
    std::vector<ObjectTrace> channels;
    for (size_t n : {1u, 30u, 31u, 32u, 33u, 62u, 63u, 64u, 65u, 100u}) channels.push_back(root.CreateChild(std::string(n, 'c')));
    channels.push_back(root.CreateChild("tab\there"));
    for (int i = 0; i < 300; ++i) channels.push_back(root.CreateChild("Child" + std::to_string(i)));
    for (size_t n = 0; n <= 40; ++n) {
      std::string source(n, 's');
      std::string escaped = source;
      if (n > 0) escaped[n - 1] = '\x7f';
      for (const ObjectTrace& t : channels) {
        t.WriteTrace(3, source, "plain ", n);
        t.WriteTrace(3, escaped, Escaped{std::string(n, '\xe9')}, Escaped{source});
      }
    }
  };
  const std::string immediate = WrittenAtOnce(writeAll);
  const std::string written = WrittenDeferred(writeAll);
  const auto want = Tails(immediate), got = Tails(written);
  ASSERT_EQ(got.size(), 41u * 311u * 2u);
  EXPECT_EQ(got, want);
}

// The lines of a tricky run of bytes, pinned as the trace has them: raw
// data's caret form and its escapes at the edges of the writer's blocks,
// numbers and characters between texts, and a source with a byte to
// escape; written at once for a sink and kept for the writer alike.
TEST(TraceRecord, ATrickyRunOfBytesReadsAsPinned) {
  // 0x1B and the caret's own backslash (28) on either side of the first
  // block's end; CR, LF, TAB and NUL in the caret form; 127-159 as %XX,
  // 0xA0 and up escaped, a UTF-8 é as its two bytes.
  const std::string data = std::string("\x1b[2J\x1b[1;1fItem:") + "\x1b\x1c" + "\\\r\n\t" + std::string(1, '\0') +
                           "\x7f\x80\x9f\xa0\xff\xc3\xa9" + std::string(18, '.') + "\x1b";
  ASSERT_EQ(data.size(), 48u);
  const std::string data_form =
      "^[[2J^[[1;1fItem:^[^\\\\\\\\^M^J^I^@%7F%80%9F\\xA0\\xFF\\xC3\\xA9..................^[";
  const auto writeAll = [&](ProcessTrace& p) {
    ObjectTrace t = p.CreateObjectTrace("Quillmark", "Server").CreateChild("Telnet");
    t.WriteTrace(3, "Commit", "Length: ", data.size(), " Data: [", LogData{data}, "]");
    t.WriteTrace(2, "Numbers", "Field: ", 0, " Row: ", int16_t{-300}, ' ', UINT64_MAX, ' ', INT64_MIN, 'x', 99, ' ',
                 100u, std::string_view(" \x7f\\"), static_cast<unsigned char>(7));
    t.WriteTrace(2, "Sou\rrce", "Page: ", 0);
    t.WriteTrace(2, "Empty", LogData{""}, "", 'y');
  };
  const std::vector<std::string> want = {
      "\t3\tServer/Telnet\tCommit\tLength: 48 Data: [" + data_form + "]",
      "\t2\tServer/Telnet\tNumbers\tField: 0 Row: -300 18446744073709551615 -9223372036854775808x99 100 \\x7F\\\\7",
      "\t2\tServer/Telnet\tSou\\rrce\tPage: 0",
      "\t2\tServer/Telnet\tEmpty\ty",
  };
  const std::string immediate = WrittenAtOnce(writeAll);
  EXPECT_EQ(Tails(immediate), want);
  const std::string written = WrittenDeferred(writeAll);
  EXPECT_EQ(Tails(written), want);
  EXPECT_EQ(TraceUnescaped(data_form), FormatLogData(data));
}

// A record that takes less than the room it was given gives the rest back:
// the next one follows it at once.
TEST(TraceBuffer, ARecordGivesBackTheRoomItDidNotTake) {
  TraceBuffer buffer;
  bool begun = false;
  char* first = buffer.Reserve(100, begun);
  ASSERT_NE(first, nullptr);
  std::memcpy(first, "first", 5);
  buffer.Commit(first + 5);
  char* second = buffer.Reserve(100, begun);
  ASSERT_EQ(second, first + 5);
  std::memcpy(second, "second", 6);
  buffer.Commit(second + 6);
  std::string read;
  buffer.Drain([&](std::string_view records) { read += records; });
  EXPECT_EQ(read, "firstsecond");
}

TEST(TraceBuffer, AFullBacklogDropsAndCountsRecordsAndTakesThemAgainOnceRead) {
  TraceBuffer buffer;
  bool begun = false;
  // A quarter of a chunk fits without a remainder, so the number kept is exactly the backlog
  // divided by the record size.
  const size_t record = TraceBuffer::kChunk / 4;
  size_t kept = 0;
  while (char* at = buffer.Reserve(record, begun)) {
    at[0] = 'r';
    buffer.Commit();
    ++kept;
  }
  EXPECT_EQ(kept, TraceBuffer::kMaxBacklog / record);
  EXPECT_EQ(buffer.Reserve(record, begun), nullptr);
  // The call that ended the loop is the first drop and the call just above is the second.
  EXPECT_EQ(buffer.Dropped(), 2u);
  size_t read = 0;
  buffer.Drain([&](std::string_view records) {
    // One call may hand over several records together, so they are counted by size.
    EXPECT_EQ(records.size() % record, 0u);
    read += records.size() / record;
  });
  EXPECT_EQ(read, kept);
  EXPECT_EQ(buffer.TakeDropped(), 2u);
  EXPECT_EQ(buffer.TakeDropped(), 0u);
  EXPECT_NE(buffer.Reserve(record, begun), nullptr) << "room again once the backlog is read";
  EXPECT_TRUE(begun);
}

TEST(TraceBuffer, RecordsFilledOnOneThreadArriveWholeAndInOrderOnAnother) {
  TraceBuffer buffer;
  // Below the backlog: none may be dropped however slow the reader.
  constexpr uint32_t kRecords = 60000;
  std::thread filler([&] {
    bool begun = false;
    for (uint32_t i = 0; i < kRecords; ++i) {
      // Sizes from 8 to 1 KiB, so records end anywhere in a chunk.
      const size_t size = 8 + (i * 37) % 1024;
      char* at = buffer.Reserve(size, begun);
      ASSERT_NE(at, nullptr);
      // A record may start at an odd offset, such as behind one of 45 bytes, so both fields are
      // copied and not accessed through a uint32_t pointer.
      std::memcpy(at, &i, sizeof i);
      const auto n = static_cast<uint32_t>(size);
      std::memcpy(at + 4, &n, sizeof n);
      buffer.Commit();
    }
  });
  uint32_t next = 0;
  // The limit ends the reading if a record is lost or the filler stops early. A failed ASSERT
  // leaves only the lambda it stands in, not the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (next < kRecords && std::chrono::steady_clock::now() < deadline) {
    buffer.Drain([&](std::string_view records) {
      while (!records.empty()) {
        uint32_t i = 0, n = 0;
        std::memcpy(&i, records.data(), sizeof i);
        std::memcpy(&n, records.data() + 4, sizeof n);
        ASSERT_EQ(i, next);
        // remove_prefix is undefined beyond the end of the view, so the size is checked first.
        ASSERT_LE(n, records.size());
        records.remove_prefix(n);
        ++next;
      }
    });
  }
  filler.join();
  EXPECT_EQ(next, kRecords);
}

}  // namespace
}  // namespace quillmark
