/*
 * Writes trace lines through a process trace and its channels and checks what comes out, in a file
 * or in a memory sink. The file tests name the path in the environment before opening the trace,
 * then read the file back and split its lines into fields. Lines reach the file with a delay, so
 * these tests flush, end the trace or wait before they read. The sink tests skip the file and look
 * at the captured lines directly. The last group runs throwing bodies through Trap and compares
 * the reports in the sink with the error that reaches the caller.
 */
#include "common/Trace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Error.h"
#include "common/Trap.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

using quillmark::testing::ScopedEnv;
using quillmark::testing::TempDir;

// Line ends are dropped and a last line without one still counts, so a test that cares about the
// final newline checks the text itself. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// YYYY-MM-DD HH:MM:SS.ffffff
bool IsTimeStamp(const std::string& s) {
  // A '0' in the shape accepts any digit and every other character must match itself. Only the
  // form is checked: a month of 99 would pass.
  const std::string shape = "0000-00-00 00:00:00.000000";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
      return false;
  return true;
}

// Splits at the first four TABs only and leaves the rest as the message. A line with fewer TABs
// gives fewer fields, so callers check for five before they index where the count is in question.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == line.npos) break;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));  // the message may hold TABs
  return fields;
}

// A process trace writing to a file of its own.
class TraceFile : public ::testing::Test {
 protected:
  // Runs body against a freshly opened trace and returns the file's content. A null levelFilter
  // stands for an unset level. The file is read while the process trace is still alive, so Flush
  // alone must have brought the lines there, and whatever shutdown adds is not in the result.
  std::string Run(const char* levelFilter, const std::function<void(ProcessTrace&)>& body) {
    std::string path = dir_.File("trace.log");
    ScopedEnv trace("QUILLMARK_TRACE", path.c_str());
    ScopedEnv level("QUILLMARK_TRACE_LEVEL", levelFilter);
    {
      ProcessTrace process;
      process.Open("Quillmark", "Quillmark");
      body(process);
      process.Flush();
      content_ = TempDir::Read(path);
    }
    return content_;
  }
  TempDir dir_;
  std::string content_;
};

TEST_F(TraceFile, LineHasFiveTabSeparatedFields) {
  std::string text = Run(nullptr, [](ProcessTrace& p) {
    ObjectTrace server = p.CreateObjectTrace("Quillmark", "Server");
    ObjectTrace terminal = server.CreateChild("Base").CreateChild("Terminals").CreateChild("Terminal");
    terminal.WriteTrace(2, "HostLock", "Locking Keyboard");
    // The parts are joined with nothing between them; the spaces in the expected message come from
    // the literals.
    server.WriteTrace(1, "Initialize", "Port ", 7001, " char ", 'x', " neg ", -5);
  });
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  ASSERT_EQ(text.back(), '\n');

  auto f = Fields(lines[0]);
  ASSERT_EQ(f.size(), 5u) << lines[0];
  EXPECT_TRUE(IsTimeStamp(f[0])) << f[0];
  // Local time, to the minute (allowing for a minute boundary in between).
  auto minute = [](time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return std::string(buf);
  };
  const time_t now = ::time(nullptr);
  // The first 16 characters are the date, hour and minute, the same length as the strftime form
  // above.
  const std::string written = f[0].substr(0, 16);
  EXPECT_TRUE(written == minute(now) || written == minute(now - 60)) << f[0];
  EXPECT_EQ(f[1], "2");
  EXPECT_EQ(f[2], "Server/Base/Terminals/Terminal");
  EXPECT_EQ(f[3], "HostLock");
  EXPECT_EQ(f[4], "Locking Keyboard");

  f = Fields(lines[1]);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_TRUE(IsTimeStamp(f[0])) << f[0];
  EXPECT_EQ(f[1], "1");
  EXPECT_EQ(f[2], "Server");
  EXPECT_EQ(f[3], "Initialize");
  EXPECT_EQ(f[4], "Port 7001 char x neg -5");
}

// Microseconds since the epoch, as the trace's time field counts them.
int64_t NowMicros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are cut off, not rounded up, so a reading is never later than the moment it was
  // taken.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Turns a local time field back into microseconds since the epoch. A field that does not parse
// gives -1, which fails the caller's lower bound.
int64_t FieldMicros(const std::string& field) {
  tm local{};
  // A negative tm_isdst makes mktime work out whether summer time applies; the field does not say.
  local.tm_isdst = -1;
  if (!strptime(field.c_str(), "%Y-%m-%d %H:%M:%S", &local)) return -1;
  // "YYYY-MM-DD HH:MM:SS." takes 20 characters, so the fraction starts at index 20. Its six digits
  // are read as a whole number: "001700" adds 1700 microseconds.
  return static_cast<int64_t>(mktime(&local)) * 1'000'000 + std::atol(field.c_str() + 20);
}

// Every line carries the real time it was written at, to the microsecond:
// never before the moment before it, never after the moment after it, and
// never earlier than the line before it.
TEST_F(TraceFile, EveryLineIsStampedWithTheTimeItWasWritten) {
  constexpr int kLines = 300;
  // Holds the clock readings taken just before and just after each write; the line's stamp must
  // lie between them, ends included.
  std::vector<std::pair<int64_t, int64_t>> between;
  std::string text = Run(nullptr, [&](ProcessTrace& p) {
    ObjectTrace t = p.CreateObjectTrace("Quillmark", "Server");
    for (int i = 0; i < kLines; ++i) {
      const int64_t before = NowMicros();
      t.WriteTrace(1 + i % 3, "Tick", i);
      between.emplace_back(before, NowMicros());
      if (i % 60 == 0) std::this_thread::sleep_for(std::chrono::microseconds(1700));
    }
  });
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  int64_t previous = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string field = Fields(lines[i])[0];
    const int64_t at = FieldMicros(field);
    EXPECT_GE(at, between[i].first) << "line " << i << ": " << field;
    EXPECT_LE(at, between[i].second) << "line " << i << ": " << field;
    EXPECT_GE(at, previous) << "line " << i << ": " << field;
    previous = at;
  }
}

TEST_F(TraceFile, EveryFieldIsOneLineOfPrintableAscii) {
  std::string message = "a\rb\nc\\d\te\x1b[5m\xfd\x7f\xff\xef";
  // The NUL is added on its own because the string built from the literal would have ended at it.
  message.push_back('\0');
  // This is a backslash and an n, not a line feed. It must come out as two backslashes and an n,
  // or a reader could not tell it from an escaped LF.
  message += "\\n";
  std::string text = Run(nullptr, [&](ProcessTrace& p) {
    ObjectTrace t = p.CreateObjectTrace("Quillmark", "Ser\tver").CreateChild("B\x1b[2Jase");
    t.WriteTrace(3, "Re\x9b\ncv", message);
    // The three ways of writing bytes side by side. LogData turns 0x1B into ^[ and leaves 0xC9 for
    // the line's escape, \xC9; Escaped gives their decimal values, %027 and %201; a plain
    // character 0x07 gets only the line's escape, \x07.
    t.WriteTrace(3, "Data", LogData{"\x1b\x1c\\\x9b\xc9\xff"}, ' ', Escaped{"\x1b\\\xc9"}, ' ', '\x07');
  });
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  // TAB and LF may appear only as separators; the field checks below show that those inside the
  // texts were escaped.
  for (unsigned char c : text) EXPECT_TRUE(c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
  auto f = Fields(lines[0]);
  ASSERT_EQ(f.size(), 5u) << lines[0];
  EXPECT_EQ(f[2], "Ser\\tver/B\\x1B[2Jase");
  EXPECT_EQ(f[3], "Re\\x9B\\ncv");
  EXPECT_EQ(f[4], "a\\rb\\nc\\\\d\\te\\x1B[5m\\xFD\\x7F\\xFF\\xEF\\x00\\\\n");
  // Raw data in the caret form, text in the printable escape form, then
  // escaped in their turn: "^\\" is byte 28.
  EXPECT_EQ(Fields(lines[1])[4], "^[^\\\\\\\\%9B\\xC9\\xFF %027\\\\%201 \\x07");
}

TEST_F(TraceFile, ErrorReportLine) {
  // Level 0 shuts out the numbered lines, so this also shows that error reports do not depend on
  // the level.
  std::string text = Run("0", [](ProcessTrace& p) {
    ObjectTrace trace = p.CreateObjectTrace("Quillmark", "Server").CreateChild("Host");
    ErrorObject error = trace.ErrorObject();
    error.Capture(Error::AbsentKey());
    error.Report(false, 1, 100, "Send");
    error.Capture(Error(ErrorNumber::Socket, "Connection reset\nby peer"));
    // With true as its first argument Report throws the captured error on, but its line is written
    // first, as the second line checked below shows.
    EXPECT_THROW(error.Report(true, 1, 1002, "Close"), Error);
  });
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  auto f = Fields(lines[0]);
  EXPECT_EQ(f[1], "E");
  EXPECT_EQ(f[2], "Server/Host");
  EXPECT_EQ(f[3], "Send");
  // 100 is the code given to Report and 9, in brackets, the number of the captured error.
  EXPECT_EQ(f[4], "100 (9) Subscript out of range");
  f = Fields(lines[1]);
  EXPECT_EQ(f[1], "E");
  EXPECT_EQ(f[3], "Close");
  EXPECT_EQ(f[4], "1002 (1002) Connection reset\\nby peer");
}

TEST_F(TraceFile, AFloodOfOneErrorIsTenLinesAndOneCountASecond) {
  const std::string path = dir_.File("trace.log");
  ScopedEnv trace("QUILLMARK_TRACE", path.c_str());
  std::string afterASecond;
  {
    ProcessTrace process;
    process.Open("Quillmark", "Quillmark");
    ObjectTrace host = process.CreateObjectTrace("Quillmark", "Server").CreateChild("Host");
    ErrorObject error = host.ErrorObject();
    const auto flood = [&](const char* source) {
      for (int i = 0; i < 1000; ++i) {
        // The texts differ only in the ID, and the thousand still count as one repeated error.
        error.Capture(Error(ErrorNumber::AbsentKey, "no session for terminal ID " + std::to_string(i)));
        error.Report(false, 1, 9, source);
      }
    };
    flood("TerminalCommand");
    host.WriteTrace(1, "Between", "other lines pass");
    // The count is written once its second is over, without another error.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    process.Flush();
    afterASecond = TempDir::Read(path);
    // This flood's count is still held when the process trace is destroyed, so its last line
    // depends on the destructor.
    flood("ParseBuffer");
  }
  // The one still counting at shutdown is written then.
  const auto lines = Lines(TempDir::Read(path));
  // Each flood leaves ten lines and one count, and the line between them makes 23. The earlier
  // reading holds the first flood and that line: 12.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(Lines(afterASecond).size(), 12u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Fields(lines[i])[4], "9 (9) no session for terminal ID " + std::to_string(i));
    EXPECT_EQ(Fields(lines[12 + i])[3], "ParseBuffer");
  }
  EXPECT_EQ(Fields(lines[10])[3], "Between");
  auto f = Fields(lines[11]);
  EXPECT_EQ(f[1], "E");
  EXPECT_EQ(f[2], "Server/Host");
  EXPECT_EQ(f[3], "TerminalCommand");
  // The count line carries the text of the eleventh error, ID 10. Ten written, this one and 989
  // more make the thousand.
  EXPECT_EQ(f[4], "9 (9) no session for terminal ID 10 (989 more like this in the last second)");
  // The stamps have a fixed width with the largest unit first, so comparing them as text compares
  // the times. The count is stamped when it is written, after the line in between.
  EXPECT_LT(Fields(lines[10])[0], f[0]);
  EXPECT_EQ(Fields(lines[22])[4], "9 (9) no session for terminal ID 10 (989 more like this in the last second)");
}

// A process that ends without its destructors (after a live upgrade) writes
// the count of its last second before it goes, and only once.
TEST_F(TraceFile, TheFlushAtExitWritesTheCountStillHeld) {
  const std::string path = dir_.File("trace.log");
  ScopedEnv trace("QUILLMARK_TRACE", path.c_str());
  std::string atExit;
  {
    ProcessTrace process;
    process.Open("Quillmark", "Quillmark");
    ErrorObject error = process.CreateObjectTrace("Quillmark", "Server").CreateChild("Host").ErrorObject();
    for (int i = 0; i < 25; ++i) {
      error.Capture(Error(ErrorNumber::AbsentKey, "no session for terminal ID " + std::to_string(i)));
      error.Report(false, 1, 9, "TerminalCommand");
    }
    process.Flush();
    // A plain Flush does not release the count while its second is running: of 25 errors only the
    // first ten are in the file.
    EXPECT_EQ(Lines(TempDir::Read(path)).size(), 10u);
    process.FlushAtExit();
    atExit = TempDir::Read(path);
  }
  const auto lines = Lines(atExit);
  ASSERT_EQ(lines.size(), 11u);
  // Ten lines, this one and 14 more account for all 25 errors.
  EXPECT_EQ(Fields(lines[10])[4], "9 (9) no session for terminal ID 10 (14 more like this in the last second)");
  // The destructor has run since atExit was read; equal content shows that it did not write the
  // count a second time.
  EXPECT_EQ(TempDir::Read(path), atExit);
}

TEST_F(TraceFile, LevelFilterFromTheEnvironment) {
  struct Case {
    const char* filter;
    std::string levels;  // the level field of the lines written, in order
  } cases[] = {
      {nullptr, "123E"}, {"3", "123E"}, {"2", "12E"}, {"1", "1E"}, {"0", "E"},
      // What is not a level leaves the full trace.
      {"abc", "123E"}, {"9", "123E"}, {"-1", "123E"}, {"12", "123E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "unset");
    // Open appends, so without this the levels of the case before would be read again.
    std::remove(dir_.File("trace.log").c_str());
    std::string text = Run(c.filter, [](ProcessTrace& p) {
      ObjectTrace t = p.CreateObjectTrace("Quillmark", "Server");
      for (int level = 1; level <= 3; ++level) t.WriteTrace(level, "S", "level ", level);
      ErrorObject e = t.ErrorObject();
      e.Capture(Error::Overflow());
      e.Report(false, 1, 6, "S");
    });
    std::string levels;
    // Joins the level fields into one string, so "12E" checks at once which lines were written and
    // in what order.
    for (const auto& line : Lines(text)) levels += Fields(line)[1];
    EXPECT_EQ(levels, c.levels) << text;
  }
}

TEST_F(TraceFile, ManyLinesArriveWholeAndInOrder) {
  std::string text = Run(nullptr, [](ProcessTrace& p) {
    ObjectTrace t = p.CreateObjectTrace("Quillmark", "Server");
    for (int i = 0; i < 5000; ++i) {
      t.WriteTrace(3, "Loop", "line ", i);
      // A flush with half the lines still to come must neither lose lines nor change their order.
      if (i == 2500) p.Flush();
    }
  });
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 5000u);
  // A sample of eleven lines, 0, 499 and so on up to 4990; the count above covers the rest.
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(Fields(lines[i])[4], "line " + std::to_string(i));
}

TEST_F(TraceFile, LinesLargerThanTheWritersChunksArriveWholeAndInOrder) {
  // Lines of 100 KiB and 600 KiB, between short ones: the writer keeps lines
  // in chunks of a quarter MiB.
  const std::string big(600 * 1024, 'b'), mid(100 * 1024, 'm');
  std::string text = Run(nullptr, [&](ProcessTrace& p) {
    ObjectTrace t = p.CreateObjectTrace("Quillmark", "Server");
    for (int i = 0; i < 12; ++i) {
      t.WriteTrace(3, "Loop", "short ", i);
      t.WriteTrace(3, "Loop", i % 4 == 3 ? big : mid);
    }
  });
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 24u);
  for (int i = 0; i < 12; ++i) {
    // Short lines stand at even places and the large ones right after them, so a swapped pair
    // fails here.
    EXPECT_EQ(Fields(lines[2 * i])[4], "short " + std::to_string(i));
    EXPECT_EQ(Fields(lines[2 * i + 1])[4], i % 4 == 3 ? big : mid) << i;
  }
}

TEST_F(TraceFile, OpenAppendsToAnExistingFile) {
  dir_.Write("trace.log", "earlier line\n");
  std::string text = Run(nullptr, [](ProcessTrace& p) {
    p.CreateObjectTrace("Quillmark", "StayUp").WriteTrace(1, "Main", "started");
  });
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(Fields(lines[1])[2], "StayUp");
}

TEST_F(TraceFile, WrittenWithinASecondWithoutFlush) {
  std::string path = dir_.File("trace.log");
  ScopedEnv trace("QUILLMARK_TRACE", path.c_str());
  // The trace stays alive for the whole test and is not flushed, so the line can reach the file
  // only by the trace's own timed writing.
  ProcessTrace process;
  process.Open("Quillmark", "Quillmark");
  process.CreateObjectTrace("Quillmark", "Server").WriteTrace(1, "Main", "soon");
  std::string text;
  // Looks every 50 ms, at most 30 times, and stops as soon as something is there, so a quick write
  // ends the test early.
  for (int i = 0; i < 30 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = TempDir::Read(path);
  }
  EXPECT_EQ(Lines(text).size(), 1u) << "not written within 1.5 s";
}

TEST(Trace, OpenFailsWhenTheFileCannotBeOpened) {
  TempDir dir;
  // A directory cannot be opened for writing, so Open must throw and not carry on without a trace.
  ScopedEnv trace("QUILLMARK_TRACE", dir.Path().c_str());  // a directory
  ProcessTrace process;
  EXPECT_THROW(process.Open("Quillmark", "Quillmark"), Error);
}

TEST(Trace, MemorySinkSeesTheSameLine) {
  ProcessTrace process;
  auto sink = std::make_shared<MemoryTraceSink>();
  // No Open is called: adding a sink is enough for lines to be made.
  process.AddSink(sink);
  ObjectTrace t = process.CreateObjectTrace("Quillmark", "Server").CreateChild("Base");
  t.WriteTrace(3, "Receive", "Length: ", 3, " Data: [", LogData{"A\x01\x9f"}, "]");
  t.WriteTrace(2, "Keys", Escaped{"\x1b[A"}, "\r\n");
  ASSERT_EQ(sink->Lines().size(), 2u);
  const auto& first = sink->Lines()[0];
  EXPECT_EQ(first.level, '3');
  EXPECT_EQ(first.channel, "Server/Base");
  EXPECT_EQ(first.source, "Receive");
  // The message already has LogData's caret form, 0x01 as ^A and 0x9F as %9F, but not yet the
  // line's escapes.
  EXPECT_EQ(first.message, "Length: 3 Data: [A^A%9F]");
  auto f = Fields(first.text);
  ASSERT_EQ(f.size(), 5u);
  // The sink's text is the complete line with its newline, which Fields leaves on the last field.
  EXPECT_EQ(f[4], "Length: 3 Data: [A^A%9F]\n");
  // The sink receives the raw message and the escaped line.
  const auto& second = sink->Lines()[1];
  EXPECT_EQ(second.message, "%027[A\r\n");
  EXPECT_EQ(Fields(second.text)[4], "%027[A\\r\\n\n");
  EXPECT_EQ(sink->Count("Keys"), 1);
  // With a second argument Count takes only the lines of that source whose message holds the text.
  EXPECT_EQ(sink->Count("Receive", "%9F"), 1);
  EXPECT_EQ(sink->Count("Receive", "nothing"), 0);
  // Contains sees the whole line with its TABs, so channel and source can be matched as complete
  // fields.
  EXPECT_TRUE(sink->Contains("\tServer/Base\tKeys\t"));
}

TEST(Trace, SetLevelFiltersButNeverErrorReports) {
  ProcessTrace process;
  auto sink = std::make_shared<MemoryTraceSink>();
  process.AddSink(sink);
  process.SetLevel(1);
  ObjectTrace t = process.CreateObjectTrace("Quillmark", "Server");
  EXPECT_TRUE(t.Enabled(1));
  EXPECT_FALSE(t.Enabled(2));
  t.WriteTrace(1, "S", "one");
  t.WriteTrace(2, "S", "two");
  t.WriteTrace(3, "S", "three");
  // From here no numbered level passes, so the line that still arrives shows that reports go round
  // the filter.
  process.SetLevel(0);
  ErrorObject e = t.ErrorObject();
  e.Capture(Error::TypeMismatch());
  e.Report(false, 1, 13, "S");
  ASSERT_EQ(sink->Lines().size(), 2u);
  EXPECT_EQ(sink->Lines()[0].message, "one");
  EXPECT_EQ(sink->Lines()[1].level, 'E');
  EXPECT_EQ(sink->Lines()[1].message, "13 (13) Type mismatch");
}

TEST(Trace, ChannelOfADetachedTraceIsSafe) {
  // A default-made trace belongs to no process. Writing to it does nothing, and its children are
  // detached as well, with an empty channel.
  ObjectTrace none;
  EXPECT_FALSE(none.Enabled(1));
  none.WriteTrace(1, "S", "nothing");
  EXPECT_EQ(none.CreateChild("X").Channel(), "");
  ErrorObject e = none.ErrorObject();
  e.Capture(Error::Overflow());
  EXPECT_NO_THROW(e.Report(false, 1, 100, "S"));
  // The error captured once still serves this second Report. Having no trace drops the line but
  // not the throw, so callers see failures just the same.
  EXPECT_THROW(e.Report(true, 1, 100, "S"), Error);
}

// The error trap.
class TraceTrap : public ::testing::Test {
 protected:
  // The sink must be added before anything is reported, and error_ is taken from trace_, so it
  // reports on the channel "Server".
  TraceTrap() {
    process_.AddSink(sink_);
    trace_ = process_.CreateObjectTrace("Quillmark", "Server");
    error_ = trace_.ErrorObject();
  }
  // Gives the error lines alone, as "source: message". The channel is left out, so tests that care
  // about it look at the sink's lines.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines())
      if (l.level == 'E') out.push_back(l.source + ": " + l.message);
    return out;
  }
  // Declared first and so destroyed last, after the trace and error objects made from it.
  ProcessTrace process_;
  std::shared_ptr<MemoryTraceSink> sink_ = std::make_shared<MemoryTraceSink>();
  ObjectTrace trace_;
  ErrorObject error_;
};

TEST_F(TraceTrap, SuccessReportsNothingAndReturnsTheResult) {
  int r = Trap(error_, "Op", Code::k100, Pass::On, [] { return 42; });
  EXPECT_EQ(r, 42);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TraceTrap, CodeAndPass) {
  struct Case {
    const char* name;
    // The code sets the number before the brackets: Own repeats the error's own number and k100
    // writes 100, as in "100 (457)". Pass decides whether the caller sees the error, which keeps
    // its own number in both cases.
    Code code;
    Pass pass;
    std::function<void()> body;
    std::string report;
    int rethrown;  // number of the error that reaches the caller, 0 for none
  } cases[] = {
      {"own code, passed on", Code::Own, Pass::On, [] { throw Error::AbsentKey(); },
       "Op: 9 (9) Subscript out of range", 9},
      {"code 100, passed on", Code::k100, Pass::On, [] { throw Error::DuplicateKey(); },
       "Op: 100 (457) This key is already associated with an element of this collection", 457},
      {"own code, kept", Code::Own, Pass::Off, [] { throw Error(ErrorNumber::Socket, "refused"); },
       "Op: 1002 (1002) refused", 0},
      {"code 100, kept", Code::k100, Pass::Off, [] { throw Error::Overflow(); },
       "Op: 100 (6) Overflow", 0},
      {"foreign exception", Code::Own, Pass::On, [] { throw std::out_of_range("bad index"); },
       "Op: 1003 (1003) bad index", 1003},
      {"out of memory", Code::k100, Pass::Off, [] { throw std::bad_alloc(); },
       "Op: 100 (7) Out of memory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all cases; cleared, it holds just the one report expected below.
    sink_->Clear();
    int reached = 0;
    try {
      // Only Error is caught here, so a foreign exception must leave Trap converted: out_of_range
      // arrives as Error 1003. An unconverted one would end the test.
      Trap(error_, "Op", c.code, c.pass, c.body);
    } catch (const Error& e) {
      reached = e.Number();
    }
    EXPECT_EQ(reached, c.rethrown);
    EXPECT_EQ(Reports(), std::vector<std::string>{c.report});
  }
}

TEST_F(TraceTrap, PassedOnErrorIsReportedAgainByEachCaller) {
  ObjectTrace child = trace_.CreateChild("Host");
  ErrorObject inner = child.ErrorObject();
  // Three traps are nested. "Send" reports and passes on, "Dispatch" reports under code 100 and
  // passes on, and "Receive" reports and keeps the error. The reports therefore run from the
  // inside out, each with 1002 in brackets.
  auto innerOp = [&] {
    Trap(inner, "Send", Code::Own, Pass::On, [] { throw Error(ErrorNumber::Socket, "reset"); });
  };
  auto middleOp = [&] { Trap(error_, "Dispatch", Code::k100, Pass::On, innerOp); };
  int result = Trap(error_, "Receive", Code::Own, Pass::Off, [&] {
    middleOp();
    // Not reached, since middleOp throws; the 0 checked below is the int's default value.
    return 1;
  });
  EXPECT_EQ(result, 0) << "a kept failure returns the default value";
  EXPECT_EQ(Reports(), (std::vector<std::string>{"Send: 1002 (1002) reset",
                                                 "Dispatch: 100 (1002) reset",
                                                 "Receive: 1002 (1002) reset"}));
  EXPECT_EQ(sink_->Lines()[0].channel, "Server/Host");
  EXPECT_EQ(sink_->Lines()[1].channel, "Server");
}

TEST_F(TraceTrap, KeptFailureReturnsAnEmptyValue) {
  // The return type is spelled out because a lambda that only throws would be deduced as void, and
  // Trap would have no string to return.
  std::string s = Trap(error_, "Op", Code::Own, Pass::Off, []() -> std::string {
    throw Error::AbsentKey();
  });
  EXPECT_EQ(s, "");
}

}  // namespace
}  // namespace quillmark
