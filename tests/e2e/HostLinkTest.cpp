// The host link of the real server: base-station answers, framing across
// reads, several hosts, reconnection, start-up failures and shutdown.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "e2e/Harness.h"

namespace e2e {
namespace {

// Server takes its settings by value, so filling in the ports leaves this shared text unchanged.
const std::string kSettings = Settings("Map1 = \"127.0.0.1,127.0.0.1,1,4,False,16,40,VT220\"\n");

// Each test gets a new fixture object and so its own server, folder and ports. A failed assertion
// in SetUp skips the test body, and the Server destructor ends a process that the test left
// running.
class HostLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.StartReady()) << server.Stderr() << server.Trace();
  }
  Server server{kSettings};
};

// Four questions back to back, 17 bytes with their terminators. The answers below are in the same
// order: "0E" gives "0P", "00*" gives "0Z0*", "0S" gives "0S" and "0T" gives "0Z0*".
const std::string kQuestions = Frame("0E") + Frame("00*") + Frame("0S") + Frame("0T");
const std::vector<std::string> kAnswers = {"0P", "0Z0*", "0S", "0Z0*"};

TEST_F(HostLink, AnswersEveryBaseCommandByteForByte) {
  HostClient host = server.ConnectHost();
  ASSERT_TRUE(host.Open());
  host.Send(kQuestions);
  ASSERT_TRUE(host.ReadUntil([](const std::string& r) { return r.size() >= 19; }));
  // Compares the raw bytes, terminators included, which Frames would strip. The literals are split
  // because a hex escape takes in every hex digit that follows: "\xEF0" would be read as one
  // longer escape.
  EXPECT_EQ(host.Take(), "0P\xFF\xEF" "0Z0*\xFF\xEF" "0S\xFF\xEF" "0Z0*\xFF\xEF");
}

TEST_F(HostLink, FramesSplitAtEveryBytePositionArriveOnce) {
  HostClient host = server.ConnectHost();
  ASSERT_TRUE(host.Open());
  // Cuts run from 1 to 16. A cut at 3, for example, sends "0E" and the first terminator byte, so
  // the terminator itself arrives in two pieces.
  for (size_t cut = 1; cut < kQuestions.size(); ++cut) {
    host.Send(kQuestions.substr(0, cut));
    host.ReadFor(15ms);  // let the first piece arrive as a read of its own
    host.Send(kQuestions.substr(cut));
    // Answers to the first piece may already have come in during ReadFor; they wait in the buffer
    // and are counted here. A repeated answer would be put back by Frames and spoil the next round
    // or the final check.
    EXPECT_EQ(host.Frames(4), kAnswers) << "cut at " << cut;
  }
  EXPECT_TRUE(host.FramesFor(200ms).empty());
}

TEST_F(HostLink, IgnoresUnknownAndLowerCaseCommands) {
  HostClient host = server.ConnectHost();
  // The last frame is a marker. Answers come in order, so if its reply is the first to arrive, the
  // four frames before it gave none.
  host.Send(Frame("0e") + Frame("0X") + Frame("123") + Frame("") + Frame("0*"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});
  EXPECT_TRUE(host.FramesFor(300ms).empty());
}

TEST_F(HostLink, AFrameWithoutNumberIsReportedAndTheLinkGoesOn) {
  HostClient host = server.ConnectHost();
  // "H0" does not begin with a digit, and 99999999999 is too large for a 32-bit integer. The valid
  // "0E" behind them shows that the link still works.
  host.Send(Frame("H0") + Frame("99999999999E") + Frame("0E"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"0P"});
  EXPECT_TRUE(server.WaitForTrace("\tParseBuffer\t"));
}

TEST_F(HostLink, AnOverlongUnterminatedTailIsDroppedAndTheLinkGoesOn) {
  HostClient host = server.ConnectHost();
  host.Send(std::string(300 * 1024, 'x'));
  // Waiting for this line makes sure the discard has happened before more bytes are sent.
  ASSERT_TRUE(server.WaitForTrace("bytes is being discarded"));
  // The empty frame is a bare terminator. It ends whatever is left of the run of x, so that "0E"
  // starts a frame of its own.
  host.Send(Frame("") + Frame("0E"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"0P"});
}

TEST_F(HostLink, SeveralHostsAreServedAtOnce) {
  // The two hosts need different addresses, since a second link from the same address replaces the
  // first.
  HostClient first = server.ConnectHost("127.0.0.1");
  HostClient second = server.ConnectHost("127.0.0.2");
  first.SendFrame(0, "E");
  second.SendFrame(0, "S");
  first.SendFrame(0, "*");
  EXPECT_EQ(second.Frames(1), std::vector<std::string>{"0S"});
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(first.Frames(2), (std::vector<std::string>{"0P", "0Z0*"}));
}

TEST_F(HostLink, AHostThatReconnectsReplacesItsOldLink) {
  HostClient old = server.ConnectHost("127.0.0.5");
  old.SendFrame(0, "*");
  // The answer proves that the server has taken on the old link before the new one arrives.
  ASSERT_EQ(old.Frames(1).size(), 1u);
  HostClient fresh = server.ConnectHost("127.0.0.5");
  EXPECT_TRUE(old.ClosedWithin(3000ms));
  fresh.SendFrame(0, "E");
  EXPECT_EQ(fresh.Frames(1), std::vector<std::string>{"0P"});
  EXPECT_TRUE(server.WaitForTrace("Connection from 127.0.0.5 has been made."));
}

TEST_F(HostLink, TermEndsTheProcessPromptlyWithAFlushedTrace) {
  HostClient host = server.ConnectHost();
  host.SendFrame(0, "E");
  ASSERT_EQ(host.Frames(1).size(), 1u);
  auto start = Clock::now();
  // Stop returns -1 if the process outlives the limit, so 0 means both a normal exit and one in
  // time.
  EXPECT_EQ(server.Stop(1000ms), 0);
  EXPECT_LT(Clock::now() - start, 1000ms);
  std::string trace = server.Trace();
  // Must be fatal, because pop_back on an empty string is undefined.
  ASSERT_FALSE(trace.empty());
  // Without the final newline, rfind finds the one before the last line: "a\nb\n" becomes "a\nb",
  // and the text after its newline is "b".
  trace.pop_back();
  std::string last = trace.substr(trace.rfind('\n') + 1);
  EXPECT_NE(last.find("\tServer\tTerminate\tTelnet server terminated."), std::string::npos) << last;
  EXPECT_NE(trace.find("\tServer/Base\tTerminate\tTerminating Base Station ..."), std::string::npos);
  EXPECT_NE(trace.find("\tServer/Base/Host\tTerminate\tTerminating Host Session ..."), std::string::npos);
  EXPECT_TRUE(host.ClosedWithin(1000ms));
}

TEST(StartUp, ListensOnBothPortsAndTracesIt) {
  Server server(kSettings);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitForPort(server.TelnetPort(), 5000ms));
  ASSERT_TRUE(WaitForPort(server.BasePort(), 5000ms));
  EXPECT_TRUE(server.WaitForTrace("\t1\tServer\tListen\tListening on local port 127.0.0.1 Port " +
                                  std::to_string(server.TelnetPort()) + "\n"));
  EXPECT_TRUE(server.WaitForTrace("\t1\tServer/Base\tListen\tListening on local port 127.0.0.1 Port " +
                                  std::to_string(server.BasePort()) + "\n"));
  // The interface address is 127.0.0.1 here: no second listener.
  EXPECT_EQ(server.Trace().find("Listening on Interface"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(StartUp, AlsoListensOnTheInterfaceAddress) {
  Server server(kSettings, {{"QUILLMARK_INTERFACE_ADDRESS", "127.0.0.2"}});
  ASSERT_TRUE(server.StartReady());
  EXPECT_TRUE(server.WaitForTrace("\tServer\tListen\tListening on Interface 127.0.0.2 Port " +
                                  std::to_string(server.TelnetPort()) + "\n"));
  EXPECT_TRUE(server.WaitForTrace("\tServer/Base\tListen\tListening on Interface 127.0.0.2 Port " +
                                  std::to_string(server.BasePort()) + "\n"));
  // The line is written just before the listener opens (the telnet ones open first).
  WaitForPort(server.BasePort(), 2000ms, "127.0.0.2");
  // The third argument is the address to connect to, so this link goes through the second
  // listener.
  HostClient host(server.BasePort(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(host.Open());
  host.SendFrame(0, "E");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"0P"});
  Connection terminal(server.TelnetPort(), "127.0.0.1", "127.0.0.2");
  EXPECT_TRUE(terminal.Open());
  // Nothing listens on an address that is not the interface's.
  EXPECT_FALSE(HostClient(server.BasePort(), "127.0.0.1", "127.0.0.3").Open());
  EXPECT_EQ(server.Stop(), 0);
}

TEST(StartUp, ABusyTelnetPortIsReportedAndNoHostPortOpens) {
  Server server(kSettings);
  // The Server constructor has already chosen its ports, so one can be occupied before Start.
  PortHolder holder(server.TelnetPort());
  ASSERT_TRUE(holder.Held());
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitForTrace("\tE\tServer\tListen\t"));
  // Checked after the error has been traced, so the short wait is not just measuring a slow start.
  EXPECT_FALSE(WaitForPort(server.BasePort(), 300ms));
  EXPECT_TRUE(server.Running());
  // The process stays up after the failure, and the failure shows in its exit status once it is
  // told to stop.
  EXPECT_EQ(server.Stop(), 1) << "closed after a listener failed";
}

TEST(StartUp, ABusyHostPortLeavesTheTelnetListenerRunning) {
  Server server(kSettings);
  PortHolder holder(server.BasePort());
  ASSERT_TRUE(holder.Held());
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(WaitForPort(server.TelnetPort(), 5000ms));
  EXPECT_TRUE(server.WaitForTrace("\tE\tServer/Base\tListen\t1002 (1002) Cannot listen on 127.0.0.1 port " +
                                  std::to_string(server.BasePort()) + ": Address already in use"));
  EXPECT_EQ(server.Trace().find("Form_Load"), std::string::npos);
  EXPECT_EQ(server.Stop(), 1) << "closed after a listener failed";
  // The error belongs to Server/Base alone; the telnet listener must not report one as well.
  EXPECT_EQ(server.Trace().find("\tE\tServer\tListen\t"), std::string::npos) << "reported once";
}

TEST(StartUp, RemoveDeletesTheSettingsAndStartsNothing) {
  Server server(kSettings);
  // Start rather than StartReady, because no port is expected to open.
  ASSERT_TRUE(server.Start({"/REMOVE"}));
  auto end = Clock::now() + 3000ms;
  while (server.Running() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(server.Running());
  EXPECT_NE(::access(server.SettingsPath().c_str(), F_OK), 0);
  // A trace file that was never created also reads as empty.
  EXPECT_EQ(server.Trace(), "");
  EXPECT_FALSE(WaitForPort(server.TelnetPort(), 100ms));
}

TEST(StartUp, DeveloperEchoesTheTraceToStandardError) {
  Server server(kSettings);
  ASSERT_TRUE(server.Start({"/Developer"}));
  ASSERT_TRUE(WaitForPort(server.BasePort(), 5000ms));
  EXPECT_EQ(server.Stop(), 0);
  // Start sends the child's standard error to a file, which is complete once Stop has seen the
  // process end.
  EXPECT_NE(server.Stderr().find("\tServer\tInitialize\tTelnet server is initializing ..."), std::string::npos);
}

TEST(StartUp, DeveloperWithTheTraceOnStandardErrorWritesEachLineOnce) {
  // Replaces the trace path set by Start, so the trace file stays unused and the lines have to be
  // looked for in Stderr.
  Server server(kSettings, {{"QUILLMARK_TRACE", "-"}});
  ASSERT_TRUE(server.StartReady({"/developer"}));
  EXPECT_EQ(server.Stop(), 0);
  const std::string err = server.Stderr();
  const std::string line = "\tServer\tInitialize\tTelnet server is initializing ...";
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  // Searching from one past the first match finds only a second copy of the line.
  EXPECT_EQ(err.find(line, first + 1), std::string::npos);
}

TEST(StartUp, ASwitchWithMoreTextStartsTheServerNormally) {
  Server server(kSettings);
  // The same switch as in the removal test, but with a second argument; the settings file must
  // survive.
  ASSERT_TRUE(server.Start({"/remove", "now"}));
  EXPECT_TRUE(WaitForPort(server.BasePort(), 5000ms));
  EXPECT_EQ(::access(server.SettingsPath().c_str(), F_OK), 0);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Runs the binary through the shell and collects its standard output only. Reading to the end
// before pclose lets the program finish writing. `status` is a wait status, not a plain exit code:
// exit 0 gives 0, but exit 1 gives 256.
std::string RunToEnd(const std::string& args, int& status) {
  std::string out;
  FILE* p = ::popen((std::string(QUILLMARK_BINARY) + " " + args).c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

TEST(CommandLine, HelpAndVersionPrintAndExit) {
  int status = -1;
  std::string help = RunToEnd("--help", status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(help.find("Usage: quillmark"), std::string::npos);
  EXPECT_NE(help.find("QUILLMARK_SETTINGS"), std::string::npos);
  std::string version = RunToEnd("--version", status);
  EXPECT_EQ(status, 0);
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(version.rfind("quillmark ", 0), 0u) << version;
}

TEST(CommandLine, InterruptShutsDownLikeTerm) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  EXPECT_EQ(server.Interrupt(), 0);
  // The process has already ended here, so the trace is final.
  EXPECT_TRUE(server.WaitForTrace("Telnet server terminated."));
}

}  // namespace
}  // namespace e2e
