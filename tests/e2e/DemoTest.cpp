// The README's walkthrough without a person: the server, the demo host and
// a terminal whose screen is a VT220 emulator, through good and bad entries.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/Harness.h"
#include "e2e/ToolProcess.h"

namespace e2e {
namespace {

// The example's address map: a pool for 127.0.0.1 and a range from .10 on.
const std::string kSettings = Settings(R"(Map1 = "127.0.0.1,127.0.0.1,1,4,False,16,40,VT220"
Map2 = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT100"
)");

constexpr char kTab = '\t', kEnter = '\r';

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  std::unique_ptr<BackgroundTool> StartDemo() {
    auto demo = std::make_unique<BackgroundTool>(std::vector<std::string>{
        QUILLMARK_DEMO_BINARY, "-p", std::to_string(server.BasePort()), "-b", "127.0.0.5"});
    EXPECT_TRUE(demo->WaitForOut("connected to 127.0.0.1:" + std::to_string(server.BasePort())));
    return demo;
  }

  // The empty form, with the cursor at the start of the item number.
  static void ExpectEmptyForm(TerminalClient& t) {
    ASSERT_TRUE(t.WaitFor([](const auto& s) {
      return s.Text(3, 1, 12) == "Item: ......" && s.CursorRow() == 3 && s.CursorCol() == 7;
    })) << t.screen.RowText(3);
    EXPECT_EQ(t.screen.Text(1, 1, 14), "QUILLMARK DEMO");
    EXPECT_EQ(t.screen.Text(4, 1, 9), "Qty:  ...");
    EXPECT_EQ(t.screen.Text(6, 1, 22), "TAB: next  ENTER: send");
    EXPECT_EQ(t.screen.RowText(16), std::string(40, ' '));  // no lock text: the keyboard is free
  }

  Server server{kSettings};
};

TEST_F(Demo, AGoodEntryIsConfirmedAndABadOneGetsAnAdvisory) {
  // A terminal that is up before the demo starts: the demo learns of it
  // from the answer to "T".
  TerminalClient t(server.TelnetPort(), "127.0.0.13");
  ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
  auto demo = StartDemo();
  EXPECT_TRUE(demo->WaitForOut("terminal 13: form shown")) << demo->Out();
  ExpectEmptyForm(t);

  // Item number, Tab, a quantity of 0, Enter: refused with an advisory.
  t.Type("123456");
  ASSERT_TRUE(t.WaitForText(3, 7, "123456"));  // echoed as typed
  t.Type(std::string(1, kTab) + "0");
  ASSERT_TRUE(t.WaitForText(4, 7, "0.."));
  t.Type(std::string(1, kEnter));
  ASSERT_TRUE(t.WaitForText(16, 1, "QTY MUST BE 1-999"));
  EXPECT_TRUE(t.screen.Blink(16, 1));
  EXPECT_TRUE(demo->WaitForOut("terminal 13: bad quantity \"0\""));
  EXPECT_EQ(t.screen.Text(3, 7, 6), "123456");  // the entry stays for correction

  // Enter acknowledges the advisory and the cursor is in the quantity.
  t.Type(std::string(1, kEnter));
  ASSERT_TRUE(t.WaitFor([](const auto& s) {
    return s.RowText(16) == std::string(40, ' ') && s.CursorRow() == 4 && s.CursorCol() == 7;
  }));

  // A good quantity: confirmed on a fresh form.
  t.Type("5");
  ASSERT_TRUE(t.WaitForText(4, 7, "5"));
  t.Type(std::string(1, kEnter));
  ASSERT_TRUE(t.WaitForText(8, 1, "OK 5 x 123456"));
  EXPECT_TRUE(demo->WaitForOut("terminal 13: booked 5 x item 123456"));
  ExpectEmptyForm(t);

  // The next entry starts from nothing: only what is typed now counts.
  t.Type("42\t7\r");
  ASSERT_TRUE(t.WaitForText(8, 1, "OK 7 x 42    "));
}

TEST_F(Demo, EveryTerminalGetsItsOwnFormAndAMissingItemIsRefused) {
  auto demo = StartDemo();
  // Terminals that come up later are announced with "I".
  TerminalClient first(server.TelnetPort(), "127.0.0.11");
  TerminalClient second(server.TelnetPort(), "127.0.0.12");
  EXPECT_TRUE(demo->WaitForOut("terminal 11: form shown"));
  EXPECT_TRUE(demo->WaitForOut("terminal 12: form shown"));
  ExpectEmptyForm(first);
  ExpectEmptyForm(second);

  // VT100 keymap: Enter is CR and Tab is TAB as well.
  first.Type("\t3\r");
  ASSERT_TRUE(first.WaitForText(16, 1, "ENTER AN ITEM NUMBER"));
  EXPECT_TRUE(demo->WaitForOut("terminal 11: no item number"));
  // The advisory put the cursor back into the item number.
  first.Type("\r");
  ASSERT_TRUE(first.WaitFor([](const auto& s) { return s.CursorRow() == 3 && s.CursorCol() == 7; }));
  first.Type("77\r");
  ASSERT_TRUE(first.WaitForText(8, 1, "OK 3 x 77"));

  // The other terminal was never touched by any of it.
  second.Pump(100ms);
  EXPECT_EQ(second.screen.Text(8, 1, 10), std::string(10, ' '));
  second.Type("9\t1\r");
  ASSERT_TRUE(second.WaitForText(8, 1, "OK 1 x 9"));

  // A terminal that leaves is noticed, and the restart message after its
  // "A" is not taken for a key: nothing is drawn for a terminal gone.
  second.connection.Close();
  EXPECT_TRUE(demo->WaitForOut("terminal 12: gone"));
  TerminalClient third(server.TelnetPort(), "127.0.0.14");
  EXPECT_TRUE(demo->WaitForOut("terminal 14: form shown"));
  ExpectEmptyForm(third);
  ASSERT_TRUE(server.WaitForTrace("Packet: 14Hd0E"));
  const std::string trace = server.Trace();
  EXPECT_EQ(trace.find("\tE\t"), std::string::npos) << trace.substr(trace.find("\tE\t"), 300);
  const size_t removed = trace.find("Removing session for TerminalID 12");
  ASSERT_NE(removed, std::string::npos);
  EXPECT_EQ(trace.find("Packet: 12", removed), std::string::npos);
}

TEST_F(Demo, TheDemoSaysSoAndEndsWhenTheServerGoesAway) {
  auto demo = StartDemo();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(demo->Wait(), 1);
  EXPECT_NE(demo->Err().find("the server closed the connection"), std::string::npos);
  ASSERT_TRUE(server.StartReady());  // for TearDown
}

// The example settings file itself, on ports of the test's own: a desktop
// client from 127.0.0.1 gets the DESKTOP keymap, whose Backspace is DEL.
std::string ExampleSettings() {
  std::ifstream in(std::string(QUILLMARK_SOURCE_DIR) + "/examples/quillmark.toml");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
  };
  replace("\nTelnetPort = 2323\n", "\nTelnetPort = @TELNET@\n");
  replace("\nBasePort = 7001\n", "\nBasePort = @BASE@\n");
  replace("\nAdminPort = 8023\n", "\nAdminPort = 0\n");
  return s;
}

TEST(DemoExample, ADesktopBackspaceDeletesUnderTheExampleSettings) {
  Server server(ExampleSettings());
  ASSERT_TRUE(server.StartReady());
  BackgroundTool demo({QUILLMARK_DEMO_BINARY, "-p", std::to_string(server.BasePort()), "-b", "127.0.0.5"});
  ASSERT_TRUE(demo.WaitForOut("connected to"));
  TerminalClient t(server.TelnetPort(), "127.0.0.1");
  ASSERT_TRUE(demo.WaitForOut("terminal 1: form shown")) << demo.Out();
  ASSERT_TRUE(t.WaitForText(3, 1, "Item: ......"));
  t.Type("12\x7f" "3");
  ASSERT_TRUE(t.WaitForText(3, 7, "13...."));
  t.Type("\t5\r");
  ASSERT_TRUE(t.WaitForText(8, 1, "OK 5 x 13"));
  EXPECT_TRUE(server.WaitForTrace("Loading Keymap definition 'DESKTOP'."));
  EXPECT_EQ(server.Trace().find("was not found"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(DemoAlone, ItExplainsWhenNoServerListens) {
  int port = FreePort();
  ToolResult r = RunTool({QUILLMARK_DEMO_BINARY, "-p", std::to_string(port)}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace e2e
