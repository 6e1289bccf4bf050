// The trace as the operator's record: quillmark-replay rebuilds from the
// server's trace the screens the terminals showed, and the trace file rolls,
// opens again on SIGHUP and never stops the server when it cannot be written.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "e2e/Harness.h"
#include "e2e/ToolProcess.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Terminals 21 to 29 at 127.0.0.21 on, 12 rows of 30 columns.
const std::string kSettings = Settings(R"(Map1 = "127.0.0.21,127.0.0.29,21,29,False,12,30,VT220"
)");
constexpr int kRows = 12, kCols = 30;

char N(int n) { return static_cast<char>('0' + n); }

// A fixed field's command: field ID, 1-based row and column, the text.
std::string Fixed(int id, int row, int col, const std::string& text) {
  return std::string("f") + N(id) + N(row - 1) + N(col - 1) + N(static_cast<int>(text.size())) + text;
}

std::string ScreenText(const quillmark::testing::VTermScreen& s) {
  std::string text;
  for (int r = 1; r <= s.Rows(); ++r) text += s.RowText(r) + "\n";
  return text;
}

// The local time now in the trace's form.
std::string Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  char micros[16];
  snprintf(micros, sizeof micros, ".%06ld", static_cast<long>(tv.tv_usec));
  return std::string(buf) + micros;
}

std::string TempRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ToolResult Replay(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUILLMARK_REPLAY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, "");
}

// Two terminals and a host: first screens, keys typed on one, a second
// screen. Returns the screens of terminal 21 after the keys and at the end,
// the screen of terminal 22, and a time between the last two screens of 21.
struct Session {
  std::string typed, last, other, between;
};

Session DrawScreens(Server& server) {
  Session seen;
  HostClient host = server.ReadyHost();
  TerminalClient t21(server.TelnetPort(), "127.0.0.21", kRows, kCols);
  TerminalClient t22(server.TelnetPort(), "127.0.0.22", kRows, kCols);
  EXPECT_TRUE(t21.WaitForText(kRows, 1, "LOCK-H"));
  EXPECT_TRUE(t22.WaitForText(kRows, 1, "LOCK-H"));
  // Carets, percent signs and a backslash in the text read like the trace's
  // escapes; the data's length tells them apart.
  host.SendFrame(21, "Hd0" + Fixed(1, 1, 1, "FIRST SCREEN") + Fixed(2, 3, 2, "RATE 50% ^Z %9B \\ ok") +
                         "i356C@6@3");
  host.SendFrame(22, "Hd0" + Fixed(1, 2, 3, "TERMINAL 22"));
  EXPECT_TRUE(t21.WaitForText(3, 2, "RATE 50% ^Z %9B \\ ok"));
  EXPECT_TRUE(t22.WaitForText(2, 3, "TERMINAL 22"));
  t21.Type("4711");
  EXPECT_TRUE(t21.WaitForText(6, 7, "4711"));
  t21.Pump(100ms);
  seen.typed = ScreenText(t21.screen);
  seen.between = Now();
  std::this_thread::sleep_for(20ms);
  host.SendFrame(21, "Hd1" + Fixed(1, 4, 10, "SECOND SCREEN"));
  EXPECT_TRUE(t21.WaitForText(4, 10, "SECOND SCREEN"));
  t21.Pump(100ms);
  t22.Pump(50ms);
  seen.last = ScreenText(t21.screen);
  seen.other = ScreenText(t22.screen);
  return seen;
}

TEST(Replay, RebuildsTheScreensTheTerminalsShowed) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  const Session seen = DrawScreens(server);
  ASSERT_EQ(server.Stop(), 0);

  const std::string trace = server.TracePath();
  ToolResult last = Replay({"--terminal", "21", trace});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, seen.last);
  EXPECT_EQ(last.err, "") << "every line's data is decided by its length";
  ToolResult other = Replay({"--terminal", "22", trace});
  EXPECT_EQ(other.out, seen.other);
  ToolResult before = Replay({"--terminal", "21", "--at", seen.between, trace});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.out, seen.typed);

  // One line per terminal: ID, address, first and last time, screens.
  ToolResult summary = Replay({trace});
  EXPECT_EQ(summary.status, 0);
  std::istringstream lines(summary.out);
  std::string line;
  std::vector<std::string> ids;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    ASSERT_EQ(f.size(), 5u) << line;
    ids.push_back(f[0] + " " + f[1]);
    EXPECT_EQ(f[2].size(), 26u);
    EXPECT_LE(f[2], f[3]);
    EXPECT_GE(std::stoi(f[4]), 2);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"21 127.0.0.21", "22 127.0.0.22"}));

  ToolResult timeline = Replay({"--terminal", "21", "--timeline", trace});
  EXPECT_EQ(timeline.status, 0);
  EXPECT_NE(timeline.out.find("\tkeys\t4711\n"), std::string::npos) << timeline.out;
  EXPECT_NE(timeline.out.find("\tsession\tconnected from 127.0.0.21\n"), std::string::npos);
  EXPECT_NE(timeline.out.find("|         SECOND SCREEN        |"), std::string::npos) << timeline.out;
  EXPECT_EQ(Replay({"--terminal", "23", trace}).status, 1);
}

TEST(Replay, FollowsASessionAcrossRolledFiles) {
  Server server(kSettings, {{"QUILLMARK_TRACE_MAX_BYTES", "3000"}, {"QUILLMARK_TRACE_KEEP", "100"}});
  ASSERT_TRUE(server.StartReady());
  const Session seen = DrawScreens(server);
  ASSERT_EQ(server.Stop(), 0);
  const std::string trace = server.TracePath();
  ASSERT_TRUE(fs::exists(trace + ".3")) << "the session spans several files";
  EXPECT_EQ(Replay({"--terminal", "21", trace}).out, seen.last);
  EXPECT_EQ(Replay({"--terminal", "21", "--at", seen.between, trace}).out, seen.typed);
  EXPECT_EQ(Replay({"--terminal", "22", trace}).out, seen.other);
}

TEST(Replay, SighupOpensTheTraceAgainAndTheServerGoesOnServing) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  ASSERT_TRUE(server.WaitForTrace("Ping Received"));
  const std::string trace = server.TracePath();
  fs::rename(trace, trace + ".moved");
  EXPECT_EQ(server.Signal(SIGHUP, 300ms), -1) << "SIGHUP does not end the server";
  ASSERT_TRUE(server.WaitForTrace("\tReopenTrace\t"));

  TerminalClient t(server.TelnetPort(), "127.0.0.23", kRows, kCols);
  EXPECT_TRUE(t.WaitForText(kRows, 1, "LOCK-H"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"23I"});
  host.SendFrame(23, "Hd0" + Fixed(1, 1, 1, "AFTER HUP"));
  EXPECT_TRUE(t.WaitForText(1, 1, "AFTER HUP"));
  EXPECT_EQ(server.Stop(), 0);

  const std::string fresh = server.Trace();
  const std::string moved = TempRead(trace + ".moved");
  EXPECT_NE(fresh.find("TerminalID 23 has been allocated."), std::string::npos);
  EXPECT_NE(fresh.find("Telnet server terminated."), std::string::npos) << "shut down in order";
  EXPECT_EQ(moved.find("TerminalID 23"), std::string::npos);
  EXPECT_NE(moved.find("Ping Received"), std::string::npos);
}

TEST(Replay, ATraceThatCannotBeWrittenLeavesTerminalsAndHostsServed) {
  Server server(kSettings, {{"QUILLMARK_TRACE", "/dev/full"}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), "127.0.0.24", kRows, kCols);
  EXPECT_TRUE(t.WaitForText(kRows, 1, "LOCK-H"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"24I"});
  host.SendFrame(24, "Hd0" + Fixed(1, 1, 1, "STILL SERVED") + "i356C@6@3");
  EXPECT_TRUE(t.WaitForText(1, 1, "STILL SERVED"));
  t.Type("12\r");
  const auto reply = host.Frames(1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].substr(0, 4), "24RF");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Replay, RollingUnderLoadKeepsTheNewestFilesOfWholeLines) {
  constexpr uint64_t kMax = 64 * 1024;
  Server server(kSettings, {{"QUILLMARK_TRACE_MAX_BYTES", std::to_string(kMax)}, {"QUILLMARK_TRACE_KEEP", "3"}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  std::vector<std::unique_ptr<TerminalClient>> terminals;
  for (int id = 21; id <= 28; ++id) {
    terminals.push_back(std::make_unique<TerminalClient>(server.TelnetPort(), "127.0.0." + std::to_string(id),
                                                         kRows, kCols));
    ASSERT_TRUE(terminals.back()->WaitForText(kRows, 1, "LOCK-H"));
  }
  // Enough exchanges for many rolls: a screen to every terminal, a key
  // typed back, round after round.
  for (int round = 0; round < 150; ++round) {
    for (int id = 21; id <= 28; ++id)
      host.SendFrame(id, "Hd0" + Fixed(1, 1, 1, "ROUND " + std::to_string(round)) + "i356C@6@3");
    for (auto& t : terminals) {
      t->Pump(1ms);
      t->Type("7");
    }
    host.ReadFor(1ms);
    host.Take();
  }
  for (auto& t : terminals) EXPECT_TRUE(t->WaitForText(1, 1, "ROUND 149"));
  ASSERT_EQ(server.Stop(), 0);

  const fs::path dir = fs::path(server.TracePath()).parent_path();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("trace.log", 0) == 0) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"trace.log", "trace.log.1", "trace.log.2", "trace.log.3"}));
  for (const auto& name : names) {
    const std::string text = TempRead((dir / name).string());
    EXPECT_LE(text.size(), kMax) << name;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << name;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const auto tabs = std::count(line.begin(), line.end(), '\t');
      ASSERT_GE(tabs, 4) << name << ": " << line;
      ASSERT_EQ(line[4], '-') << name << ": " << line;
    }
  }
  EXPECT_GE(fs::file_size(dir / "trace.log.1"), kMax - 2048) << "rolled when full";
}

// Every file of the trace beside and including `path`, in one text.
std::string AllTraceFiles(const std::string& path) {
  std::string all;
  for (int n = 10; n >= 1; --n)
    if (fs::exists(path + "." + std::to_string(n))) all += TempRead(path + "." + std::to_string(n));
  return all + TempRead(path);
}

// The first byte that is neither printable ASCII, TAB nor LF, or -1.
int FirstRawByte(const std::string& text) {
  for (unsigned char c : text)
    if (c != '\t' && c != '\n' && (c < 0x20 || c > 0x7E)) return c;
  return -1;
}

TEST(Replay, NoRawControlOrNonAsciiByteReachesTheTraceFile) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), "127.0.0.21", kRows, kCols);
  ASSERT_TRUE(t.WaitForText(kRows, 1, "LOCK-H"));
  // Latin-1 text from the host in frames ending 0xFF 0xEF; the operator
  // types a Latin-1 key, DEL and a control key.
  host.SendFrame(21, "Hd0" + Fixed(1, 1, 1, "CAF\xC9 \xA0\xFF") + "i356C@6@3");
  ASSERT_TRUE(t.WaitForText(1, 1, "CAF"));
  t.Type("\xC9\x7F\x01");
  t.Pump(200ms);
  // A terminal without an address-map entry is shown the NoAccess text,
  // escape sequences and all.
  Connection stranger = server.ConnectTerminal("127.0.0.99");
  EXPECT_TRUE(stranger.ReadUntil([](const std::string& r) { return r.find("NO ACCESS") != r.npos; }));
  EXPECT_TRUE(stranger.ClosedWithin(3s));
  ASSERT_EQ(server.Stop(), 0);

  const std::string trace = server.Trace();
  EXPECT_EQ(FirstRawByte(trace), -1) << trace;
  EXPECT_NE(trace.find("\\x1B[0m\\x1B[2J\\x07\\x1B[1;1f\\x1B[5mNO ACCESS ALLOWED"), std::string::npos) << trace;
  EXPECT_NE(trace.find("CAF\\xC9 \\xA0\\xFF"), std::string::npos);
  EXPECT_NE(trace.find("\\xFF\\xEF"), std::string::npos) << "the frames' ends, escaped";

  // The replay reads it back: the screen as the terminal showed it, the
  // Latin-1 characters in UTF-8.
  ToolResult screen = Replay({"--terminal", "21", server.TracePath()});
  EXPECT_EQ(screen.status, 0) << screen.err;
  EXPECT_EQ(screen.out.substr(0, screen.out.find('\n')), "CAF\xC3\x89 \xC2\xA0\xC3\xBF" + std::string(kCols - 7, ' '));
  ToolResult timeline = Replay({"--terminal", "21", "--timeline", server.TracePath()});
  EXPECT_NE(timeline.out.find("\tkeys\t\xC3\x89"), std::string::npos) << timeline.out;
}

TEST(Replay, AFloodOfOneErrorLeavesTheRolledHistory) {
  constexpr uint64_t kMax = 64 * 1024;
  constexpr int kKeep = 2;
  Server server(kSettings, {{"QUILLMARK_TRACE_LEVEL", "2"},
                            {"QUILLMARK_TRACE_MAX_BYTES", std::to_string(kMax)},
                            {"QUILLMARK_TRACE_KEEP", std::to_string(kKeep)}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), "127.0.0.21", kRows, kCols);
  ASSERT_TRUE(t.WaitForText(kRows, 1, "LOCK-H"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"21I"});
  // 6 MB of frames for a terminal that does not exist: each one an error.
  const std::string frames = [] {
    std::string one = Frame("999H"), all;
    for (int i = 0; i < 1000000; ++i) all += one;
    return all;
  }();
  const auto began = std::chrono::steady_clock::now();
  host.Send(frames);
  host.SendFrame(0, "*");
  // A sanitized server on a loaded machine takes a minute for the flood;
  // the bound on the lines below follows the time it took.
  ASSERT_EQ(host.Frames(1, 150s), std::vector<std::string>{"0Z0*"});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
  // Still served.
  host.SendFrame(21, "Hd0" + Fixed(1, 1, 1, "AFTER THE FLOOD"));
  EXPECT_TRUE(t.WaitForText(1, 1, "AFTER THE FLOOD"));
  ASSERT_EQ(server.Stop(), 0);

  const std::string all = AllTraceFiles(server.TracePath());
  EXPECT_LT(all.size(), (kKeep + 1) * kMax);
  EXPECT_NE(all.find("TerminalID 21 connected from 127.0.0.21."), std::string::npos) << "the history before it";
  // Each line without a count is one error; a line with one stands for
  // itself and the N more it names. Every error is accounted for, in ten
  // lines and one count for each second the flood took.
  size_t lines = 0, accounted = 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\tE\tServer/Base/Host\tTerminalCommand\t") == line.npos) continue;
    ++lines;
    ++accounted;
    if (const size_t at = line.find(" more like this in the last second)"); at != line.npos) {
      const size_t open = line.rfind('(', at);
      accounted += std::stoul(line.substr(open + 1, at - open - 1));
    }
  }
  EXPECT_EQ(accounted, 1000000u);
  EXPECT_LE(lines, static_cast<size_t>(11 * (seconds + 1)));
}

TEST(Replay, APersistentSessionsDropIsOfflineAndANegotiationIsNoKeys) {
  Server server(Settings(R"(TelnetNegotiation = true
Map1 = "127.0.0.21,127.0.0.29,21,29,True,12,30,VT220"
)"));
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  {
    TerminalClient t(server.TelnetPort(), "127.0.0.21", kRows, kCols);
    ASSERT_TRUE(t.WaitForText(kRows, 1, "LOCK-H"));
    // The telnet client's answers to the server's offer: no keys at all.
    t.Type("\xFF\xFD\x01\xFF\xFB\x03");
    t.Pump(100ms);
    host.SendFrame(21, "Hd0" + Fixed(1, 1, 1, "KEPT") + "i356C@6@3");
    ASSERT_TRUE(t.WaitForText(1, 1, "KEPT"));
    t.Type("7");
    t.Pump(100ms);
  }
  ASSERT_TRUE(server.WaitForTrace("is persistent: its session stays registered offline."));
  ASSERT_EQ(server.Stop(), 0);
  ToolResult timeline = Replay({"--terminal", "21", "--timeline", server.TracePath()});
  EXPECT_EQ(timeline.status, 0) << timeline.err;
  EXPECT_NE(timeline.out.find("\tsession\toffline\n"), std::string::npos) << timeline.out;
  EXPECT_EQ(timeline.out.find("session ended"), std::string::npos) << timeline.out;
  EXPECT_EQ(timeline.out.find("\tkeys\t\n"), std::string::npos) << timeline.out;
  EXPECT_NE(timeline.out.find("\tkeys\t7\n"), std::string::npos) << timeline.out;
}

// Traces written by hand, for what a server run cannot show at will.
class ReplayOfAFile : public ::testing::Test {
 protected:
  ReplayOfAFile() {
    char templ[] = "/tmp/quillmark-replay-XXXXXX";
    dir_ = ::mkdtemp(templ);
    trace_ = dir_ + "/trace.log";
  }
  ~ReplayOfAFile() override { fs::remove_all(dir_); }

  static std::string Line(const std::string& time, char level, const std::string& channel,
                          const std::string& source, const std::string& message) {
    return "2026-03-04 " + time + "\t" + level + "\t" + channel + "\t" + source + "\t" + message + "\n";
  }
  // A session of terminal 5, 3 rows of 10 columns.
  static std::string Start(const std::string& time) {
    return Line(time, '1', "Server", "NewSession", "TerminalID 5 has been allocated.") +
           Line(time, '1', "Server", "NewSession", "TerminalID 5 connected from 127.0.0.5.") +
           Line(time, '1', "Server/Base/Terminals/Terminal", "GetSettings", "Rows: 3 Cols: 10 Init: []");
  }
  static std::string Commit(const std::string& time, size_t length, const std::string& shown) {
    return Line(time, '3', "Server/Telnet", "Commit",
                "Length: " + std::to_string(length) + " Data: [" + shown + "]");
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }

  std::string dir_, trace_;
};

TEST_F(ReplayOfAFile, ReadsTheRolledFilesOldestFirst) {
  Write("trace.log.2", Start("10:00:00.000001") + Commit("10:00:00.000002", 4, "AAAA"));
  Write("trace.log.1", Commit("10:00:01.000000", 14, "^[[2J^[[1;1fBBBB"));
  Write("trace.log", Commit("10:00:02.000000", 8, "^[[2;1fCC"));
  ToolResult r = Replay({"--terminal", "5", trace_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "BBBB      \nCC        \n          \n");
  ToolResult summary = Replay({trace_});
  EXPECT_EQ(summary.out, "5\t127.0.0.5\t2026-03-04 10:00:00.000001\t2026-03-04 10:00:02.000000\t3\n");
  // A time on the trace's first day, with or without its fraction; what
  // was sent at that very time is on the screen.
  EXPECT_EQ(Replay({"--terminal", "5", "--at", "10:00:00.5", trace_}).out, "AAAA      \n          \n          \n");
  EXPECT_EQ(Replay({"--terminal", "5", "--at", "10:00:01", trace_}).out, "BBBB      \n          \n          \n");
  EXPECT_EQ(Replay({"--terminal", "5", "--at", "10:00:01.999999", trace_}).out,
            "BBBB      \n          \n          \n");
  EXPECT_EQ(Replay({"--terminal", "5", "--at", "2026-03-04 10:00:02", trace_}).out,
            "BBBB      \nCC        \n          \n");
}

TEST_F(ReplayOfAFile, TheStatedLengthDecidesWhatCaretsAndPercentSignsStandFor) {
  struct Case {
    std::string shown;
    size_t length;
    std::string row;
    bool warned;
  } cases[] = {
      // Text that only looks like escapes, beside real ones.
      {"^[[1;1fa^Zb%9Fc\\\\d", 6 + 10, "a^Zb%9Fc\\d", false},
      {"^[[1;1f^^x%%", 6 + 5, "^^x%%      ", false},
      // A caret typed before a real escape: both cuts of the run of carets
      // have the same length; the one that keeps the escape is taken, and
      // said to be a guess.
      {"^[[1;1f^^[[7mR", 6 + 1 + 4 + 1, "^R        ", true},
      // A literal "^[" before "[": two readings of the same length.
      {"^[[1;1fX^[[0mY", 6 + 7, "", true},
      // No reading has the stated length.
      {"^[[1;1fABC", 50, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Write("trace.log", Start("10:00:00.000000") + Commit("10:00:00.000001", c.length, c.shown));
    ToolResult r = Replay({"--terminal", "5", trace_});
    EXPECT_EQ(r.status, 0);
    if (!c.row.empty()) {
      EXPECT_EQ(r.out.substr(0, 11), c.row.substr(0, 10) + "\n");
    }
    EXPECT_EQ(r.err.find("quillmark-replay: ") != std::string::npos, c.warned) << r.err;
  }
}

TEST_F(ReplayOfAFile, TheEscapedFormAndTheOlderOneReplayAlike) {
  // The same data as the server writes it now (every byte printable ASCII)
  // and as it wrote it before (0xA0-0xFF as they are, a backslash doubled).
  const std::string now = Commit("10:00:00.000001", 19, "^[[1;1f\\xC9t\\xE9 \\\\ ^[[2;1f\\xFF");
  const std::string before = Commit("10:00:00.000001", 19, "^[[1;1f\xC9t\xE9 \\\\ ^[[2;1f\xFF");
  for (const std::string& form : {now, before}) {
    Write("trace.log", Start("10:00:00.000000") + form);
    ToolResult r = Replay({"--terminal", "5", trace_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\xC3\x89t\xC3\xA9 \\     \n\xC3\xBF         \n          \n") << form;
  }
  ToolResult version = Replay({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("quillmark-replay ", 0), 0u) << version.out;
}

// Whatever the terminal connection's channel is called, its screens and
// keys replay; a host link's lines on the same sources are not taken for a
// terminal's.
TEST_F(ReplayOfAFile, ATerminalConnectionIsFollowedWhateverItsChannel) {
  for (const std::string channel : {"Server/Telnet", "Server/SshLink", "Server/Tls/Connection"}) {
    SCOPED_TRACE(channel);
    Write("trace.log",
          Start("10:00:00.000000") +
              Line("10:00:00.000001", '3', channel, "Commit", "Length: 2 Data: [OK]") +
              Line("10:00:00.000002", '3', "Server/Base/Host", "mobjSocket_Receive", "Length: 5 [5Hx^?^O]") +
              Line("10:00:00.000003", '3', "Server/Base/Host", "mobjSocket_Receive", "Packet: 5Hx") +
              Line("10:00:00.000004", '3', channel, "mobjSocket_Receive", "TerminalID 5") +
              Line("10:00:00.000005", '3', channel, "mobjSocket_Receive", "Length: 1 Data: [z]") +
              Line("10:00:00.000006", '3', channel, "Commit", "Length: 1 Data: [!]"));
    ToolResult screen = Replay({"--terminal", "5", trace_});
    EXPECT_EQ(screen.status, 0) << screen.err;
    EXPECT_EQ(screen.out, "OK!       \n          \n          \n");
    ToolResult timeline = Replay({"--terminal", "5", "--timeline", trace_});
    EXPECT_NE(timeline.out.find("z"), std::string::npos) << timeline.out;
  }
}

TEST_F(ReplayOfAFile, ErrorsAndTheirExitStatus) {
  Write("trace.log", Start("10:00:00.000000") + Commit("10:00:00.000001", 2, "OK"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--terminal", "6", trace_}, 1, "terminal 6 is not in the trace"},
      {{"--terminal", "5", dir_ + "/missing.log"}, 2, "missing.log"},
      {{"--terminal", "5", "--at", "10:00:00", dir_ + "/gone.log"}, 2, "cannot read " + dir_ + "/gone.log"},
      {{"--terminal", "5", dir_}, 2, "Is a directory"},
      {{"--at", "10:00:00", trace_}, 2, "need --terminal"},
      {{"--terminal", "5", "--at", "ten o'clock", trace_}, 2, "not a time"},
      {{"--terminal", "x", trace_}, 2, "not a terminal ID"},
      {{"--bogus", trace_}, 2, "unknown option"},
      {{}, 2, "no trace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ToolResult r = Replay(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A trace without level 3 has no screens; it says which level is needed.
  Write("level1.log", Line("10:00:00.000000", '1', "Server", "NewSession", "TerminalID 5 has been allocated."));
  ToolResult r = Replay({dir_ + "/level1.log"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("QUILLMARK_TRACE_LEVEL=3"), std::string::npos) << r.err;
}

TEST_F(ReplayOfAFile, TheHtmlPageDrawsEachScreenWithItsLook) {
  Write("trace.log", Start("10:00:00.000000") +
                         Commit("10:00:00.000001", 27, "^[[1;1f^[[7mREV^[[0m^[[5mBLINK<") +
                         Commit("10:00:00.000002", 11, "^[[3;1f^[[1mB"));
  const std::string page = dir_ + "/page.html";
  ToolResult r = Replay({"--terminal", "5", "--html", page, trace_});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string html = TempRead(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("<span class=\"r\">REV</span><span class=\"k\">BLINK&lt;</span>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<span class=\"b k\">B</span><span class=\"c\"> </span>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("href="), std::string::npos);
  size_t screens = 0;
  for (size_t at = 0; (at = html.find("<pre class=\"screen\">", at)) != std::string::npos; ++at) ++screens;
  EXPECT_EQ(screens, 2u);
}

}  // namespace
}  // namespace e2e
