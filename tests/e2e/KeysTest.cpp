// The operator's keys and the host's reads on the real server.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kSettings = Settings("Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n");

// Item number (field 1, four places) and quantity (field 3, three places).
const std::string kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
    host = server.ReadyHost();  // registered before the terminal comes
    terminal = std::make_unique<TerminalClient>(server.TelnetPort(), "127.0.0.10");
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{"10I"});
    ASSERT_TRUE(terminal->WaitForText(16, 1, "LOCK-H"));
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  // Sends a command string and waits until the keyboard is free.
  void Show(const std::string& commands) {
    host.SendFrame(10, commands);
    ASSERT_TRUE(terminal->WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
    terminal->Pump(50ms);
  }

  Server server{kSettings};
  HostClient host;
  std::unique_ptr<TerminalClient> terminal;
};

TEST_F(Keys, TypingTabbingAndEnterSendTheTouchedValues) {
  Show(kForm);
  auto& s = terminal->screen;
  EXPECT_EQ(s.CursorRow(), 1);
  EXPECT_EQ(s.CursorCol(), 7);
  terminal->Type("12");
  ASSERT_TRUE(terminal->WaitForText(1, 7, "12.."));
  EXPECT_EQ(s.CursorCol(), 9);
  terminal->Type("\t");
  ASSERT_TRUE(terminal->WaitFor([](const auto& v) { return v.CursorRow() == 3 && v.CursorCol() == 7; }));
  terminal->Type("5\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF03=1212=315"});
  // Locked until the host answers: the lock text is shown and keys only ring.
  ASSERT_TRUE(terminal->WaitForText(16, 1, "LOCK-H"));
  const int bells = s.Bells();
  terminal->Type("9");
  ASSERT_TRUE(terminal->WaitFor([&](const auto& v) { return v.Bells() == bells + 1; }));
  EXPECT_EQ(s.Text(3, 7, 3), "5..");
  EXPECT_TRUE(host.FramesFor(200ms).empty());
  // The host's answer unlocks; what it drew is not the operator's change.
  Show("Hu10");
  EXPECT_EQ(s.RowText(16), std::string(40, ' '));
  EXPECT_EQ(s.Text(1, 7, 4), "....");
  terminal->Type("\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF03"});
}

TEST_F(Keys, ArrowKeysMoveBetweenEntryFieldsEvenInOneRead) {
  Show(kForm);
  // Down, then 7, in one write: both keys count.
  terminal->Type("\x1b[B7");
  ASSERT_TRUE(terminal->WaitForText(3, 7, "7.."));
  terminal->Type("\x1b[A");
  ASSERT_TRUE(terminal->WaitFor([](const auto& v) { return v.CursorRow() == 1 && v.CursorCol() == 7; }));
  terminal->Type("\x1b[A\x1b[A");  // up twice wraps back to the first field
  ASSERT_TRUE(terminal->WaitFor([](const auto& v) { return v.CursorRow() == 1; }, 300ms));
  terminal->Type("\x1bOP");  // F1
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF11=317"});
}

TEST_F(Keys, ATransmitOnEntryFieldSendsWhenFilled) {
  Show("Hd0i100G@2i220C@2");
  terminal->Type("ab");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10R%1=12ab"});
  ASSERT_TRUE(terminal->WaitForText(16, 1, "LOCK-H"));
}

TEST_F(Keys, AnAdvisoryBlocksKeysUntilEnter) {
  Show(kForm);
  host.SendFrame(10, "Ha09BAD ITEM!");
  ASSERT_TRUE(terminal->WaitForText(16, 1, "BAD ITEM!"));
  terminal->Type("77");
  terminal->Pump(200ms);
  EXPECT_EQ(terminal->screen.Text(1, 7, 4), "....");
  terminal->Type("\r");
  ASSERT_TRUE(terminal->WaitForText(16, 1, "         "));
  EXPECT_EQ(terminal->screen.CursorRow(), 1);
  EXPECT_EQ(terminal->screen.CursorCol(), 7);
  terminal->Type("4");
  EXPECT_TRUE(terminal->WaitForText(1, 7, "4..."));
  EXPECT_TRUE(host.FramesFor(200ms).empty());
}

TEST_F(Keys, AHeyYouPromptReturnsTheAnswer) {
  Show(kForm + "h34QTY?x");
  auto& s = terminal->screen;
  EXPECT_EQ(s.Text(16, 1, 7), "QTY?...");
  EXPECT_TRUE(s.Blink(16, 1));
  EXPECT_EQ(s.CursorRow(), 16);
  EXPECT_EQ(s.CursorCol(), 5);
  terminal->Type("YES\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10R?3YES"});
}

TEST_F(Keys, ReadsAndQueriesAnswerWithTheExactBytes) {
  Show(kForm + "u12AB");
  host.SendFrame(10, "HRr3r9u12CDm!");
  EXPECT_EQ(host.Frames(8), (std::vector<std::string>{
                                "10=05Item:", "10=12AB", "10=24Qty:", "10=30",  // R, in order of addition
                                "10=30",                                        // r3; r9 sends nothing
                                "10=12CD",                                      // m: what changed since drawn
                                std::string("10R!5m00X\xEC@0"), "10H0"}));
  EXPECT_TRUE(host.FramesFor(200ms).empty());
}

TEST_F(Keys, PrinterTextIsPassedBetweenPrintOnAndOff) {
  Show(kForm);
  host.SendFrame(10, "H>005LABEL");
  EXPECT_TRUE(terminal->connection.ReadUntil(
      [](const std::string& r) { return r.find("\x1b[5iLABEL\x1b[4i") != std::string::npos; }));
}

TEST_F(Keys, PasswordCharactersNeverReachTheTrace) {
  Show("Hd0f0005User:i106C@4f2204PIN:i326K@6");
  // One read that moves into the password field and types there.
  terminal->Type("ab\tXqWk");
  ASSERT_TRUE(terminal->WaitForText(3, 7, "****.."));
  EXPECT_EQ(terminal->screen.Text(1, 7, 4), "ab..");
  terminal->Type("\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF03=12ab=34XqWk"});
  ASSERT_TRUE(server.WaitForTrace("=34****"));
  const std::string trace = server.TraceWithoutItsFolder();
  for (const char* secret : {"XqWk", "Xq", "qW", "Wk", "%088", "%113", "%087", "%107"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace e2e
