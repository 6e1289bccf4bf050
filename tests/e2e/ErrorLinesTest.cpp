// Error lines name what failed and which: a host's bad frames and command
// strings, on the real server, each give one line an operator can act on.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kSettings = Settings(R"(Map1 = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT220"
)");

// Every error line of the trace as "channel<TAB>source<TAB>message".
std::vector<std::string> ErrorLines(const std::string& trace) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    // A last line without a newline still counts: it ends at the trace's end, and start then moves
    // past the size, which ends the loop.
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    // The level sits between the first two tabs, so a tab-E-tab later in a message does not match.
    // Dropping those three characters too leaves the source, a tab and the message.
    const size_t level = line.find('\t');
    if (level != std::string::npos && line.compare(level, 3, "\tE\t") == 0) lines.push_back(line.substr(level + 3));
    start = end + 1;
  }
  return lines;
}

TEST(ErrorLines, AHostsMistakesAreNamed) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), "127.0.0.12");
  ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
  // Takes the announcement off the host's queue, so that the next frame read in the loop is the
  // first ping's answer.
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"12I"});
  const std::string terminal = "Server/Base/Terminals/Terminal\t";
  const std::string link = "Server/Base/Host\t";
  // Cases share one server, host and terminal, and run in order. A command string that fails
  // inside the terminal is expected to give a line at each level it passes, innermost first.
  struct Case {
    std::string bytes;  // sent as they are
    std::vector<std::string> lines;
  } cases[] = {
      {Frame("9H"), {link + "TerminalCommand\t9 (9) no session for terminal ID 9"}},
      {Frame("Hd0"), {link + "ParseBuffer\t13 (13) the packet \"Hd0\" has no terminal number"}},
      {Frame("99999999999*"),
       {link + "ParseBuffer\t6 (6) the terminal number 99999999999 does not fit in 32 bits"}},
      {Frame("12Hr"),
       {terminal + "CmdReadField\t100 (5) the command string ends at position 2, before the argument at position 3",
        terminal + "ParseHost\t100 (5) the command string ends at position 2, before the argument at position 3",
        link + "TerminalCommand\t5 (5) the command string ends at position 2, before the argument at position 3"}},
      {Frame("12HL001x"),
       {terminal + "CmdLocal\t100 (13) the text \"x\" is not a whole number",
        terminal + "ParseHost\t100 (13) the text \"x\" is not a whole number",
        link + "TerminalCommand\t13 (13) the text \"x\" is not a whole number"}},
      {Frame("12Hz"),
       {terminal + "ParseHost\t100 (9) terminal 12 has no page 0",
        link + "TerminalCommand\t9 (9) terminal 12 has no page 0"}},
  };
  // Error lines already accounted for by earlier cases; the trace only grows, so each case looks
  // past them.
  size_t seen = 0;
  for (const Case& c : cases) {
    host.Send(c.bytes);
    // A ping after it: its answer says the frame before has been handled.
    host.SendFrame(0, "*");
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"}) << c.bytes;
    std::vector<std::string> lines;
    ASSERT_TRUE(server.WaitForTrace("Ping Received"));
    // The answer can arrive before the trace lines are readable, so this polls for up to 3
    // seconds.
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      lines = ErrorLines(server.Trace());
      if (lines.size() >= seen + c.lines.size()) break;
    }
    ASSERT_GE(lines.size(), seen);
    // Compares everything from seen to the end, so a surplus line fails as well as a missing one.
    // The fourth case starts at 3 and adds three lines, leaving seen at 6.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), c.lines) << c.bytes;
    seen = lines.size();
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
