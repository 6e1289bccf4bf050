// quillmark-host against the real server: every kind of frame the server
// sends is decoded, and a piped script prints the same every run.

#include <gtest/gtest.h>

#include <sstream>

#include "e2e/Harness.h"
#include "e2e/ToolProcess.h"

namespace e2e {
namespace {

const std::string kSettings = Settings("Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n");

// Each test gets a server of its own. When SetUp fails, gtest skips the test body but still calls
// TearDown, which also checks that the server ends with status 0.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  // Options in `more` follow the fixed ones, so a test adds only what it varies, such as --wait.
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args{QUILLMARK_HOST_BINARY, "-p", std::to_string(server.BasePort()),
                                  "-b", "127.0.0.3"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  Server server{kSettings};
};

// The terminal is up before the console starts, so that 0T has a session to report. Each step then
// waits for its effect on the screen or in the output before the next keys or command go out;
// otherwise keys could meet a locked keyboard or the wrong field.
TEST_F(Console, DecodesTheRepliesOfTheOperatorsKeys) {
  TerminalClient t(server.TelnetPort(), "127.0.0.11");
  ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
  BackgroundTool console(Args());
  console.Type("0T\n");
  ASSERT_TRUE(console.WaitForOut("< 11 I -- terminal up"));

  // Field 1 plain, field 2 transmits when it is full (style "G": 0x47).
  console.Type("11 Hd0f0005Helloi120C@5i230G@3\n");
  // The frame counts rows and columns from 0, the screen from 1: "i120C@5" is field 1 at row 2,
  // column 0, five places long, so its five dots appear at row 3, column 1.
  ASSERT_TRUE(t.WaitForText(3, 1, "....."));
  t.Type("AB\r");
  EXPECT_TRUE(console.WaitForOut(
      "< 11 RF01=12AB -- Enter (function key 0) in field 1; touched: field 1 = \"AB\"\n"))
      << console.Out();

  console.Type("11 H@2\n");
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return s.CursorRow() == 4 && s.CursorCol() == 1; }));
  // Field 2 has three places, so the third character sends it without Enter. The reply's length 3
  // counts the percent sign once, although the console prints it doubled.
  t.Type("x%z");
  EXPECT_TRUE(console.WaitForOut(
      "< 11 R%%2=23x%%z -- transmit on entry, leaving field 2; touched: field 2 = \"x%%z\"\n"))
      << console.Out();

  // In "h35Name?x" the 5 is the length of the prompt "Name?" and the 3 is the room for the answer,
  // which "YES" fills.
  console.Type("11 Hh35Name?x\n");
  ASSERT_TRUE(t.WaitForText(16, 1, "Name?"));
  t.Type("YES\r");
  EXPECT_TRUE(console.WaitForOut("< 11 R?3YES -- prompt answer \"YES\"\n")) << console.Out();

  console.Type("11 H\n");  // gives the keyboard back
  // Row 16 carries both LOCK-H and the prompt, so 40 blanks there show that the keyboard is free
  // for the next key.
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return s.RowText(16) == std::string(40, ' '); }));
  t.Type("\x1bOQ");  // F2
  EXPECT_TRUE(console.WaitForOut("< 11 RF22 -- function key 2 in field 2; no touched fields\n"))
      << console.Out();

  // The terminal leaves: the session's end and the restart message.
  t.connection.Close();
  // One string holds both lines, so their order is checked too, with nothing printed between them.
  // The restart message is the bytes RF, 253 and "0"; an unprintable byte is shown as % and its
  // decimal value, hence RF%2530.
  EXPECT_TRUE(console.WaitForOut("< 11 A -- aborted: the session ended\n< 11 RF%2530 -- restart "
                                 "message: the session ended, set the terminal up again\n"))
      << console.Out();
  console.CloseInput();
  // The end of input is what ends the console. Its error output is read only after the exit, when
  // it is complete.
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(console.Err(), "");
}

// Every reply a host command can produce, in the order sent.
const char kScript[] = R"(// a comment line
0T
0 E
0S
0*
11 Hd0f0005Helloi120C@5i230C@3u13A%%C
11 HR
11 Hr1
11 Hr7
11 Hm
11 H!
11 HW3
11 Hh35Name?x
11 HW5
11 HW0
11 A
12 A
nonsense
0 T)";

// Commands are echoed in one form ("0T" as "> 0 T"), while the comment and the line "nonsense"
// leave no echo. A command without a reply shows just its echo, such as Hr7 for a field the form
// does not have, or 12 A for a terminal that is not connected. The last line of the script has no
// newline and is still carried out.
const char kExpected[] = R"(> 0 T
< 11 I -- terminal up: new or restarted session (also the answer to T and A)
> 0 E
< 0 P -- base: enabled (answer to E)
> 0 S
< 0 S -- base: polling started (answer to S)
> 0 *
< 0 Z0* -- base: ping answer (to *, or to T when no terminal is up)
> 11 Hd0f0005Helloi120C@5i230C@3u13A%%C
> 11 HR
< 11 =05Hello -- field reply (to R, r or m): field 0 = "Hello"
< 11 =13A%%C -- field reply (to R, r or m): field 1 = "A%%C"
< 11 =20 -- field reply (to R, r or m): field 2 = ""
> 11 Hr1
< 11 =13A%%C -- field reply (to R, r or m): field 1 = "A%%C"
> 11 Hr7
> 11 Hm
> 11 H!
< 11 R!5m00X%236@0 -- parameters: first reply to !
< 11 H0 -- parameters: second reply to !
> 11 HW3
< 11 RF31 -- function key 3 in field 1; no touched fields
> 11 Hh35Name?x
> 11 HW5
< 11  -- empty reply (W refused while a prompt is shown)
> 11 HW0
< 11 R?0 -- prompt answer ""
> 11 A
< 11 I -- terminal up: new or restarted session (also the answer to T and A)
> 12 A
> 0 T
< 11 I -- terminal up: new or restarted session (also the answer to T and A)
)";

TEST_F(Console, APipedScriptPrintsTheSameEveryRun) {
  TerminalClient t(server.TelnetPort(), "127.0.0.11");
  ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
  // Both runs talk to the same terminal, so the second also shows that the first left nothing
  // behind that changes the output.
  ToolResult first = RunTool(Args(), kScript);
  ToolResult second = RunTool(Args({"--wait", "100"}), kScript);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(first.out, kExpected);
  EXPECT_EQ(second.out, first.out);
  // The skipped line is reported on standard error alone and does not change the exit status.
  EXPECT_EQ(first.err, "quillmark-host: skipped, no terminal number in front: nonsense\n");
  // The console's own pings stay out of the output but show in the trace.
  EXPECT_TRUE(server.WaitForTrace("Ping Received, Sent OK"));
}

TEST_F(Console, WithoutATerminalTimeIsAnsweredByThePingAnswer) {
  ToolResult r = RunTool(Args(), "0T\n0*\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "> 0 T\n< 0 Z0* -- base: ping answer (to *, or to T when no terminal is up)\n"
            "> 0 *\n< 0 Z0* -- base: ping answer (to *, or to T when no terminal is up)\n");
}

TEST_F(Console, WaitsForRepliesAfterTheLastLine) {
  // Without the pings the replies arrive during the wait at the end.
  ToolResult r = RunTool(Args({"--no-sync", "--wait", "1000"}), "0E\n0S");
  EXPECT_EQ(r.status, 0);
  // Unsynchronised, a reply may print before or after the next typed line;
  // each direction keeps its own order and nothing is lost.
  std::string sent, received;
  // The conditional picks the string to append to: lines starting with '>' go to `sent`, the
  // others to `received`. An empty line is no problem, as line[0] is then the terminating NUL.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) (line[0] == '>' ? sent : received) += line + "\n";
  EXPECT_EQ(sent, "> 0 E\n> 0 S\n");
  EXPECT_EQ(received, "< 0 P -- base: enabled (answer to E)\n< 0 S -- base: polling started (answer to S)\n");
}

// These runs need no server, so they stay outside the Console fixture. Status 2 stands for a bad
// argument, 1 for a failed connection.
TEST(ConsoleAlone, HelpVersionAndErrors) {
  ToolResult help = RunTool({QUILLMARK_HOST_BINARY, "--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: quillmark-host"), std::string::npos);
  ToolResult version = RunTool({QUILLMARK_HOST_BINARY, "--version"}, "");
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // version itself open.
  EXPECT_EQ(version.out.rfind("quillmark-host ", 0), 0u);
  ToolResult badPort = RunTool({QUILLMARK_HOST_BINARY, "-p", "x"}, "");
  EXPECT_EQ(badPort.status, 2);
  int port = FreePort();
  ToolResult noServer = RunTool({QUILLMARK_HOST_BINARY, "-p", std::to_string(port)}, "0T\n");
  EXPECT_EQ(noServer.status, 1);
  EXPECT_NE(noServer.err.find("cannot connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
