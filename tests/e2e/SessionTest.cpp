// Terminal sessions on the real server: terminals connect over telnet and
// the host's command strings draw their screens.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kSettings = Settings(R"(Map1 = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT220"
Map2 = "127.0.0.20,127.0.0.29,20,29,True,16,40,VT220"
Map3 = "127.0.0.30,127.0.0.30,30,31,False,8,20,VT100,False,%027[?7h"
)");

// The literal is split because a hex escape takes every hex digit that follows: written in one
// piece, the 0 would be read as part of \xFD.
const std::string kRestart = std::string("RF\xFD" "0");

// Each test gets its own server and one host link, set up before any terminal connects. Tests that
// need other settings or another host address start a server themselves.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
    host = server.ConnectHost();
    host.SendFrame(0, "T");
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});
  }
  // A test that stops the server itself must start it again, because this expects a clean exit
  // from a running one.
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // It does not wait for the screen; callers first take the announcement from the host. Map3
  // terminals are built in the tests, since they need an 8 by 20 screen.
  std::unique_ptr<TerminalClient> Connect(const std::string& from) {
    auto t = std::make_unique<TerminalClient>(server.TelnetPort(), from);
    EXPECT_TRUE(t->Open());
    return t;
  }
  // The session's first screen: erased, the lock text on the bottom row.
  void ExpectLocked(TerminalClient& t) {
    // Row 16 is the bottom row of Map1 and Map2 only. The cursor ends at column 1 because the
    // server moves back there after writing the text.
    EXPECT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
    EXPECT_EQ(t.screen.CursorRow(), 16);
    EXPECT_EQ(t.screen.CursorCol(), 1);
  }

  // Declared before the host so that it is destroyed after it.
  Server server{kSettings};
  HostClient host;
};

TEST_F(Sessions, AMappedTerminalIsAnnouncedAndShowsTheLockText) {
  auto t = Connect("127.0.0.12");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"12I"});
  ExpectLocked(*t);
  // Erase, bell and lock text come twice before the first commit.
  const std::string once = std::string("\x1b[0m\x1b[2J\x07\x1b[0m\x1b[16;1f\x1b[2KLOCK-H\x1b[16;1f");
  EXPECT_EQ(t->Bytes(), once + once);
  // Asking again shows that the session is registered, not merely announced once.
  host.SendFrame(0, "T");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"12I"});
}

TEST_F(Sessions, TheInitializationStringIsSentBeforeTheScreenIsErased) {
  TerminalClient t(server.TelnetPort(), "127.0.0.30", 8, 20);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"30I"});
  EXPECT_TRUE(t.WaitForText(8, 1, "LOCK-H"));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test: the
  // initialization string from Map3 must come before the erase.
  EXPECT_EQ(t.Bytes().rfind("\x1b[?7h\x1b[0m\x1b[2J\x07", 0), 0u);
}

// A bare connection is used so that the refusal can be compared byte for byte once the server has
// closed it. The refused terminal must not be announced, and only a quiet period on the host link
// can show that.
TEST_F(Sessions, AnUnmappedTerminalIsRefusedAndDisconnected) {
  Connection t = server.ConnectTerminal("127.0.0.99");
  ASSERT_TRUE(t.Open());
  EXPECT_TRUE(t.ClosedWithin(3000ms));
  EXPECT_EQ(t.Received(), "\x1b[0m\x1b[2J\x07\x1b[1;1f\x1b[5mNO ACCESS ALLOWED");
  EXPECT_TRUE(server.WaitForTrace(
      "Unable to map a Terminal ID for this IP Address. 127.0.0.99: no map entry covers it.\n"));
  EXPECT_TRUE(server.WaitForTrace("OutputBuffer = <"));
  EXPECT_TRUE(host.FramesFor(200ms).empty());
}

TEST_F(Sessions, ATerminalOfAFullPoolIsRefusedAndTheLineSaysWhy) {
  TerminalClient first(server.TelnetPort(), "127.0.0.30", 8, 20);
  TerminalClient second(server.TelnetPort(), "127.0.0.30", 8, 20);
  // Both announcements must be in before the third connection, so that IDs 30 and 31 are surely
  // taken. Here a second connection from the same address gets the next ID and does not replace
  // the first.
  ASSERT_EQ(host.Frames(2), (std::vector<std::string>{"30I", "31I"}));
  Connection third = server.ConnectTerminal("127.0.0.30");
  EXPECT_TRUE(third.ClosedWithin(3000ms));
  EXPECT_TRUE(server.WaitForTrace("Unable to map a Terminal ID for this IP Address. 127.0.0.30: every ID "
                                  "of its map entry (127.0.0.30-127.0.0.30, IDs 30-31) is in use.\n"));
  EXPECT_TRUE(host.FramesFor(200ms).empty());
}

TEST_F(Sessions, TwoRefusedTerminalsInARowAreBothClosed) {
  Connection first = server.ConnectTerminal("127.0.0.98");
  Connection second = server.ConnectTerminal("127.0.0.97");
  EXPECT_TRUE(first.ClosedWithin(3000ms));
  EXPECT_TRUE(second.ClosedWithin(3000ms));
}

// Positions in a command string count from 0. In f2205Item: the label has ID 2, row 2, column 0
// and length 5, so it appears at row 3, column 1. In i326C@4 the entry field has ID 3, row 2,
// column 6 and four places, so it starts at row 3, column 7. u32AB puts two characters into field
// 3.
TEST_F(Sessions, AHostCommandStringDrawsTheScreen) {
  auto t = Connect("127.0.0.11");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"11I"});
  ExpectLocked(*t);
  // A title, two labels, two entry fields (the second in reverse video),
  // a value for the first, and the bell.
  host.SendFrame(11, "Hd1f1005Hellof2205Item:i326C@4f4404Qty:i546C03u32AB#");
  // Waiting for the field on row 5 lets the checks below read the screen without waiting again.
  ASSERT_TRUE(t->WaitForText(5, 7, "..."));
  EXPECT_EQ(t->screen.Text(1, 1, 6), "Hello ");
  // Places without a value show as dots: AB fills two of the four, and the blank in column 11
  // proves that the field ends there.
  EXPECT_EQ(t->screen.Text(3, 1, 11), "Item: AB.. ");
  EXPECT_EQ(t->screen.Text(5, 1, 10), "Qty:  ... ");
  EXPECT_FALSE(t->screen.Reverse(3, 7));
  EXPECT_TRUE(t->screen.Reverse(5, 7));
  EXPECT_TRUE(t->screen.Reverse(5, 9));
  // The field has three places, columns 7 to 9, so column 10 must already be normal again.
  EXPECT_FALSE(t->screen.Reverse(5, 10));
  // The cursor is in the entry field with the smallest ID; the lock text is gone.
  EXPECT_EQ(t->screen.CursorRow(), 3);
  EXPECT_EQ(t->screen.CursorCol(), 7);
  EXPECT_EQ(t->screen.RowText(16), std::string(40, ' '));
  // Two bells come from the doubled first screen and one from the # at the end of the string.
  EXPECT_EQ(t->screen.Bells(), 3);
}

// The text after a0 has its length in front, 9 for BAD ITEM!. The entry field is drawn as usual,
// but the cursor stays on the bottom row and does not move into it.
TEST_F(Sessions, AnAdvisoryBlinksOnTheBottomRowInsteadOfUnlocking) {
  auto t = Connect("127.0.0.13");
  ASSERT_EQ(host.Frames(1).size(), 1u);
  host.SendFrame(13, "Hd0i100C@5a09BAD ITEM!");
  ASSERT_TRUE(t->WaitForText(16, 1, "BAD ITEM!"));
  EXPECT_TRUE(t->screen.Blink(16, 1));
  EXPECT_EQ(t->screen.Text(1, 1, 5), ".....");
  EXPECT_EQ(t->screen.CursorRow(), 16);
  EXPECT_EQ(t->screen.CursorCol(), 1);
}

TEST_F(Sessions, TheHostsAbortRestartsTheSession) {
  auto t = Connect("127.0.0.14");
  ASSERT_EQ(host.Frames(1).size(), 1u);
  host.SendFrame(14, "Hd0f0005Hello");
  ASSERT_TRUE(t->WaitForText(1, 1, "Hello"));
  host.SendFrame(14, "A");
  // The terminal stays connected, so the host sees just a new announcement, without the A frame
  // and restart message that a lost connection brings.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"14I"});
  EXPECT_TRUE(t->WaitForText(16, 1, "LOCK-H"));
  EXPECT_TRUE(t->WaitForText(1, 1, "     "));
}

TEST_F(Sessions, ASecondConnectionFromARangeAddressReplacesTheFirst) {
  auto first = Connect("127.0.0.15");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"15I"});
  ExpectLocked(*first);
  auto second = Connect("127.0.0.15");
  // The order matters: the old session is reported as ended before the new one is announced under
  // the same ID.
  EXPECT_EQ(host.Frames(3), (std::vector<std::string>{"15A", "15" + kRestart, "15I"}));
  EXPECT_TRUE(first->connection.ClosedWithin(3000ms));
  ExpectLocked(*second);
  host.SendFrame(0, "T");
  // A single 15I shows that the replaced session is no longer registered.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"15I"});
}

TEST_F(Sessions, APersistentTerminalKeepsItsScreenAcrossConnections) {
  auto first = Connect("127.0.0.21");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"21I"});
  host.SendFrame(21, "Hd0f0005Firsti220C@4");
  ASSERT_TRUE(first->WaitForText(1, 1, "First"));
  // Taken over while still connected: nobody is told, the screen moves.
  auto second = Connect("127.0.0.21");
  ASSERT_TRUE(second->WaitForText(1, 1, "First"));
  EXPECT_TRUE(first->connection.ClosedWithin(3000ms));
  EXPECT_TRUE(second->WaitForText(3, 1, "...."));
  // Away: the host changes the screen; back: the changed screen is shown.
  second->connection.Close();
  // Without this wait the host's next string could arrive while the terminal is still connected,
  // and the test would not cover drawing for an absent one.
  ASSERT_TRUE(server.WaitForTrace("is persistent: its session stays registered offline."));
  host.SendFrame(21, "Hf0006Secondu22OK");
  host.SendFrame(0, "T");
  // The session is still listed while no terminal is attached. T follows the drawing string on the
  // same link, so its answer also holds back the third connection until the server has got that
  // far.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"21I"});
  auto third = Connect("127.0.0.21");
  ASSERT_TRUE(third->WaitForText(1, 1, "Second"));
  // u22OK filled two of the four places of field 2 while the terminal was away.
  EXPECT_TRUE(third->WaitForText(3, 1, "OK.."));
  EXPECT_EQ(third->screen.CursorRow(), 3);
  // Neither the takeover, the disconnection nor the return may have produced a frame.
  EXPECT_TRUE(host.FramesFor(300ms).empty());
}

// Counts trace lines by their level column, an E between tabs. Tests compare two counts, because
// some errors are expected.
size_t ErrorLines(const Server& server) {
  const std::string trace = server.Trace();
  size_t count = 0;
  for (size_t at = trace.find("\tE\t"); at != std::string::npos; at = trace.find("\tE\t", at + 1)) ++count;
  return count;
}

// "z" leaves the session without a page; the persistent terminal still
// comes back, to an empty screen, and the host's next page draws on it.
TEST_F(Sessions, APersistentTerminalComesBackAfterTheHostDroppedEveryPage) {
  auto first = Connect("127.0.0.22");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"22I"});
  host.SendFrame(22, "Hd0f0005First");
  ASSERT_TRUE(first->WaitForText(1, 1, "First"));
  host.SendFrame(22, "Hz");
  // Dropping the page logs an error of its own. It must be in the trace before the count below is
  // taken, or it would look like a later one.
  ASSERT_TRUE(server.WaitForTrace("\tE\tServer/Base/Terminals/Terminal\tParseHost"));
  first->connection.Close();
  ASSERT_TRUE(server.WaitForTrace("is persistent: its session stays registered offline."));
  const size_t errors = ErrorLines(server);

  auto second = Connect("127.0.0.22");
  EXPECT_FALSE(second->connection.ClosedWithin(500ms));
  second->Pump(200ms);
  EXPECT_EQ(second->Bytes().find("SYSTEM ERROR"), std::string::npos);
  EXPECT_TRUE(second->WaitFor([](const auto& s) {
    for (int row = 1; row <= 16; ++row)
      if (s.RowText(row) != std::string(40, ' ')) return false;
    return s.CursorRow() == 1 && s.CursorCol() == 1;
  }));
  // Nothing to edit: typing finds no field, an arrow no field to go to,
  // Enter wakes the host as on a page without entry fields.
  second->Type("x");
  second->Type("\x1b[A");
  second->Type("\r");
  // One frame for three inputs: the x and the arrow reach no field and send nothing, so the first
  // frame the host gets is the one from Enter.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"22RF0/"});
  EXPECT_TRUE(second->WaitForText(16, 1, "LOCK-H"));
  host.SendFrame(22, "Hd0f0005Again");
  EXPECT_TRUE(second->WaitForText(1, 1, "Again"));
  EXPECT_TRUE(second->WaitForText(16, 1, "      "));
  // The trace must have caught up with the last drawing before errors are counted, or a late error
  // line would be missed.
  ASSERT_TRUE(server.WaitForTrace("Value: Again"));
  EXPECT_EQ(ErrorLines(server), errors);
  EXPECT_TRUE(host.FramesFor(200ms).empty());  // no host was told of the reconnection
}

TEST_F(Sessions, TerminalsComingAndGoingLeaveNoConnectionBehind) {
  // Taken with the host already connected, so its link is in both counts.
  const int before = server.OpenDescriptors();
  for (int round = 0; round < 20; ++round) {
    // Round 13 connects from 127.0.0.13. Twenty rounds use each of the ten addresses twice.
    auto t = Connect("127.0.0.1" + std::to_string(round % 10));
    ASSERT_EQ(host.Frames(1).size(), 1u);
    t->connection.Close();
    // Waiting for both frames ends the session before the next round, so a reused address starts
    // afresh and does not replace an old connection.
    ASSERT_EQ(host.Frames(2).size(), 2u);  // A and the restart message
  }
  Connection refused = server.ConnectTerminal("127.0.0.99");
  EXPECT_TRUE(refused.ClosedWithin(3000ms));
  host.SendFrame(0, "T");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});
  EXPECT_EQ(server.OpenDescriptors(), before);
}

TEST_F(Sessions, ATerminalThatLeavesEndsItsSessionAndOthersGoOn) {
  auto leaving = Connect("127.0.0.16");
  auto staying = Connect("127.0.0.17");
  ASSERT_EQ(host.Frames(2).size(), 2u);
  leaving->connection.Close();
  EXPECT_EQ(host.Frames(2), (std::vector<std::string>{"16A", "16" + kRestart}));
  host.SendFrame(0, "T");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"17I"});
  host.SendFrame(17, "Hd0f0004Here");
  EXPECT_TRUE(staying->WaitForText(1, 1, "Here"));
}

TEST_F(Sessions, AHostThatLeavesLeavesTheSessionsRunning) {
  auto t = Connect("127.0.0.18");
  ASSERT_EQ(host.Frames(1).size(), 1u);
  host.Close();
  // The server must have noticed the loss before the next host connects. That host comes from
  // another address, and still finds the session and can draw on it.
  ASSERT_TRUE(server.WaitForTrace("Socket closed"));
  HostClient next = server.ConnectHost("127.0.0.2");
  next.SendFrame(0, "T");
  EXPECT_EQ(next.Frames(1), std::vector<std::string>{"18I"});
  next.SendFrame(18, "Hd0f0004Next");
  EXPECT_TRUE(t->WaitForText(1, 1, "Next"));
}

// Covers an ordinary and a persistent terminal: a persistent session outlives its connection, but
// not the server, so both connections must close.
TEST_F(Sessions, ShutdownTellsTheHostAndClosesEveryone) {
  auto t = Connect("127.0.0.19");
  auto kept = Connect("127.0.0.22");
  ASSERT_EQ(host.Frames(2).size(), 2u);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"19A"});
  EXPECT_TRUE(host.ClosedWithin(2000ms));
  EXPECT_TRUE(t->connection.ClosedWithin(2000ms));
  EXPECT_TRUE(kept->connection.ClosedWithin(2000ms));
  // The fixture's TearDown stops the server once more and expects exit code 0, so it needs a
  // running one.
  ASSERT_TRUE(server.StartReady());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(SessionEnds, ATerminalThatStopsReadingIsDroppedWhenItsOutputPilesUp) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  Connection stuck = server.ConnectTerminal("127.0.0.10");
  TerminalClient fine(server.TelnetPort(), "127.0.0.11");
  ASSERT_EQ(host.Frames(2).size(), 2u);
  // Each string prints 100 blocks of 200 characters; the stuck terminal
  // never reads, so its output can only pile up in the server.
  std::string print = "H";
  // The length is one character, '0' plus the count, here code 248 for 200. A string is therefore
  // 1 + 100 * 204 = 20401 bytes.
  for (int i = 0; i < 100; ++i) print += ">00" + std::string(1, static_cast<char>('0' + 200)) + std::string(200, 'x');
  std::vector<std::string> frames;
  // Stops as soon as the host hears something. The limit of 600 strings, about 12 MB, keeps the
  // test finite if the server never drops the terminal.
  for (int i = 0; i < 600 && frames.empty(); ++i) {
    host.SendFrame(10, print);
    for (auto& f : host.FramesFor(1ms)) frames.push_back(f);
  }
  // The A frame and the restart message may arrive apart, so the rest is collected before
  // comparing.
  for (auto& f : host.FramesFor(1000ms)) frames.push_back(f);
  EXPECT_EQ(frames, (std::vector<std::string>{"10A", "10" + kRestart}));
  EXPECT_TRUE(server.WaitForTrace("\tE\tServer/Telnet\tCommit\t"));
  host.SendFrame(0, "T");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"11I"});
  host.SendFrame(11, "Hd0f0004Fine");
  EXPECT_TRUE(fine.WaitForText(1, 1, "Fine"));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The raw string ends just after the opening quote of Down, so the argument and the closing quote
// complete that line. Map2 names a keymap that has no section here.
std::string KeymapSettings(const std::string& down) {
  return Settings(R"(Map1 = "127.0.0.10,127.0.0.19,10,19,False,16,40,Custom"
Map2 = "127.0.0.20,127.0.0.29,20,29,False,16,40,Nope"

[QuillmarkKeymaps.Custom]
Enter = "%013"
Tab = "%009"
Down = ")") + down + "\"\n";
}

TEST(SessionKeymaps, EachSessionTakesTheKeymapStoredWhenItStarts) {
  Server server(KeymapSettings("%027[X"));
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  const std::string form = "Hd0i100C@2i220C@2";
  TerminalClient first(server.TelnetPort(), "127.0.0.10");
  ASSERT_EQ(host.Frames(1).size(), 1u);
  // The stored keymap changes between the two connections.
  std::string changed = KeymapSettings("%027[Y");
  // The settings text holds placeholders for the ports, so a file written by the test must get the
  // running server's own numbers. A placeholder that is absent makes replace throw.
  for (auto [from, to] : {std::pair<std::string, std::string>{"@TELNET@", std::to_string(server.TelnetPort())},
                          {"@BASE@", std::to_string(server.BasePort())}})
    changed.replace(changed.find(from), from.size(), to);
  // The stream is a temporary and is closed at the end of the statement, so the file is complete
  // before the rename. Renaming swaps it in whole, and the server can never read half a file.
  std::ofstream(server.SettingsPath() + ".new") << changed;
  ASSERT_EQ(std::rename((server.SettingsPath() + ".new").c_str(), server.SettingsPath().c_str()), 0);
  TerminalClient second(server.TelnetPort(), "127.0.0.11");
  ASSERT_EQ(host.Frames(1).size(), 1u);
  for (auto* t : {&first, &second}) {
    host.SendFrame(t == &first ? 10 : 11, form);
    ASSERT_TRUE(t->WaitForText(1, 1, ".."));
  }
  // The digit lands on row 3 only if the sequence before it was taken as Down. The first session
  // started before the change and still uses X; the second uses Y.
  first.Type("\x1b[X7");
  second.Type("\x1b[Y8");
  EXPECT_TRUE(first.WaitForText(3, 1, "7."));
  EXPECT_TRUE(second.WaitForText(3, 1, "8."));
  // A keymap name nobody stored gives the built-in VT220 table.
  TerminalClient third(server.TelnetPort(), "127.0.0.20");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"20I"});
  EXPECT_TRUE(server.WaitForTrace("Keymap definition 'Nope' was not found. Loading the default Keymap 'VT220'"));
  host.SendFrame(20, form);
  ASSERT_TRUE(third.WaitForText(1, 1, ".."));
  third.Type("\x1b[B9");
  EXPECT_TRUE(third.WaitForText(3, 1, "9."));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(HostLinks, AGoneLinksFailedSendLeavesItsSuccessorRegistered) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  HostClient first = server.ReadyHost("127.0.0.5");
  TerminalClient t(server.TelnetPort(), "127.0.0.10");
  ASSERT_EQ(first.Frames(1), std::vector<std::string>{"10I"});
  first.SendFrame(10, "Hd0i100C@2");  // the session now answers this link
  ASSERT_TRUE(t.WaitForText(1, 1, ".."));
  // The host goes away and comes back from the same address.
  first.Close();
  // The close must be seen first, so that the second link registers as a successor from the same
  // address.
  ASSERT_TRUE(server.WaitForTrace("\tmobjSocket_Close\tSocket closed"));
  HostClient second = server.ReadyHost("127.0.0.5");
  // Enter makes the session answer the old link, whose send fails.
  t.Type("\r");
  ASSERT_TRUE(server.WaitForTrace("\tE\tServer/Base/Host\tSendResponse\t"));
  // The new link is still the registered one and is told of new sessions.
  TerminalClient other(server.TelnetPort(), "127.0.0.11");
  EXPECT_EQ(second.Frames(1), std::vector<std::string>{"11I"});
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(SessionFailures, AnAddressBeyondItsRangesIDsGetsSystemErrorAndTheOthersGoOn) {
  // Ten addresses, five IDs: the last five addresses cannot be mapped.
  Server server(Settings("Map1 = \"127.0.0.40,127.0.0.49,40,44,False,16,40,VT220\"\n"));
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  Connection failing = server.ConnectTerminal("127.0.0.47");
  EXPECT_TRUE(failing.ClosedWithin(3000ms));
  EXPECT_EQ(failing.Received(), "SYSTEM ERROR\r\n");
  EXPECT_TRUE(server.WaitForTrace("\tE\tServer\tNewSession\t"));
  TerminalClient fine(server.TelnetPort(), "127.0.0.44");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"44I"});
  EXPECT_TRUE(fine.WaitForText(16, 1, "LOCK-H"));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
