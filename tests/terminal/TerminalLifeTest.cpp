// The session's life: settings, initialization, going on- and offline, the
// keyboard lock and termination.

#include <gtest/gtest.h>

#include "screen/Pages.h"
#include "support/HostPeer.h"

namespace quillmark::testing {
namespace {

using Life = TerminalFixture;
using Strings = std::vector<std::string>;

// These are the values before any host string has run: the session starts locked, on page 0 and
// without an advisory.
TEST_F(Life, SettingsComeFromTheAddressMap) {
  EXPECT_EQ(term->ID(), kID);
  EXPECT_EQ(term->Rows(), kRows);
  EXPECT_EQ(term->Cols(), kCols);
  EXPECT_FALSE(term->NoClipping());
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_FALSE(term->AdvisoryShown());
  EXPECT_EQ(term->CurrentPage(), 0);
  // An ID without an entry takes the defaults.
  Build(99);
  EXPECT_EQ(term->Rows(), 10);
  EXPECT_EQ(term->Cols(), 26);
  EXPECT_FALSE(term->NoClipping());
}

TEST_F(Life, InitializedDrawsAFreshLockedScreen) {
  // Leaves page 2 current with a field on it, so the checks below prove that Initialized drops the
  // old pages and goes back to a single page 0.
  ASSERT_TRUE(Run("Hd2f0003abc"));
  Drawn();
  sink->Clear();
  term->Initialized();
  term->CommitOutput();
  // In order: reset attributes, clear the screen, bell, then on row 16 reset, erase the line,
  // write the lock text and put the cursor back at its start.
  EXPECT_EQ(Drawn(), "\x1b[0m\x1b[2J\x07\x1b[0m\x1b[16;1f\x1b[2KLOCK-H\x1b[16;1f");
  EXPECT_EQ(term->CurrentPage(), 0);
  EXPECT_EQ(term->Pages().Count(), 1);
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(Lines('1', "Initialized"), Strings{"Terminal 10 is being initialized."});
  EXPECT_EQ(Lines('1', "GetSettings"), Strings{"Rows: 16 Cols: 40 Init: []"});
  // Without an initialization string in the settings there is no line about sending one.
  EXPECT_TRUE(Lines('2', "Initialized").empty());
}

TEST_F(Life, InitializationStringIsSentUnchanged) {
  // The last value of the entry is the initialization string. Control characters are written as
  // "%" and three decimal digits: %027 is escape and %007 is the bell.
  config.AddMapValue("127.0.0.30,127.0.0.30,30,30,False,16,40,VT220,False,%027[?25h%007");
  Build(30);
  sink->Clear();
  term->Initialized();
  term->CommitOutput();
  // The decoded string is seven characters long and goes out ahead of the other drawing. The trace
  // keeps the "%" notation.
  EXPECT_EQ(Drawn().substr(0, 7), "\x1b[?25h\x07");
  EXPECT_EQ(Lines('2', "Initialized"), Strings{"Terminal 30 sending initialization string [%027[?25h%007]."});
}

TEST_F(Life, LockTextFollowsTheSetting) {
  ASSERT_TRUE(Run("H"));
  // Changed after the session was built, so the text has to be read from the settings at the
  // moment of locking.
  config.LockH = "WAIT";
  term->HostLock();
  // Locking a locked session is allowed: it traces again and leaves the same text on the row.
  term->HostLock();
  term->CommitOutput();
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(Screen().Text(kRows, 1, 6), "WAIT  ");
  EXPECT_EQ(Lines('3', "HostLock"), (Strings{"Locking Keyboard", "Locking Keyboard"}));
}

TEST_F(Life, UnlockOfAnUnlockedSessionOnlyTraces) {
  ASSERT_TRUE(Run("H"));
  Drawn();
  sink->Clear();
  // "H" has already unlocked the session, so there is no lock text to erase and nothing is drawn.
  term->HostUnlock();
  EXPECT_EQ(Drawn(), "");
  EXPECT_EQ(Lines('3', "HostUnlock"), Strings{"Unlocking Keyboard"});
}

TEST_F(Life, OnlineRedrawsTheWholePageKeepingTheLock) {
  ASSERT_TRUE(Run("Hf0003abci121C04"));
  // Enter sends the reply and locks the keyboard, which gives Online a lock to keep.
  Enter();
  Replies();
  ASSERT_TRUE(term->KeyboardLocked());
  Drawn();
  term->Online();
  const std::string drawn = Drawn();
  EXPECT_EQ(drawn.substr(0, 9), "\x1b[0m\x1b[2J\x07");
  EXPECT_NE(drawn.find("abc"), std::string::npos);
  // The lock survives the redraw but its text does not: the bottom row stays without it while the
  // keyboard is still locked.
  EXPECT_EQ(drawn.find("LOCK-H"), std::string::npos);
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(Screen().Text(1, 1, 3), "abc");
  EXPECT_EQ(Lines('1', "Online"), Strings{"Terminal 10 is going online."});
}

TEST_F(Life, OfflineSessionKeepsItsModelAndDrawsNowhere) {
  ASSERT_TRUE(Run("Hf0003abc"));
  Drawn();
  term->Offline();
  EXPECT_EQ(Lines('1', "Offline"), Strings{"Terminal 10 is going offline."});
  // Commands still run while offline: field 1 is added to the page although nothing is drawn.
  ASSERT_TRUE(Run("Hf1103newa02hi"));
  EXPECT_EQ(Drawn(), "");
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(term->Pages().Item(0).Fields().Exists(1));
  // Back on a connection: the page is drawn whole.
  term->Client(&client);
  // The client is attached first because Online draws the page to it at once.
  term->Online();
  EXPECT_EQ(Screen().Text(2, 1, 3), "new");
  // The advisory sent while offline is not waiting for the operator after the reconnection.
  EXPECT_FALSE(term->AdvisoryShown());
}

// After "z" the session has no page; a reconnection shows an empty screen
// without the lock text, and the host's next page draws on it.
TEST_F(Life, OnlineWithoutAPageShowsAnEmptyScreen) {
  ASSERT_TRUE(Run("Hf0003abci121C04"));
  // The string fails because no page is left to show at its end, but "z" has already taken effect.
  ASSERT_FALSE(Run("Hz"));
  term->Offline();
  sink->Clear();
  Drawn();
  term->Client(&client);
  term->Online();
  EXPECT_EQ(Reports(), Strings{});
  const std::string drawn = Drawn();
  EXPECT_EQ(drawn.substr(0, 9), "\x1b[0m\x1b[2J\x07");
  for (int row = 1; row <= kRows; ++row) EXPECT_EQ(Row(row), std::string(kCols, ' ')) << row;
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  EXPECT_FALSE(term->KeyboardLocked());  // as the string before "z" left it
  EXPECT_EQ(term->Pages().Count(), 0);
  ASSERT_TRUE(Run("Hd0f0005Again"));
  EXPECT_EQ(Screen().Text(1, 1, 5), "Again");
  EXPECT_FALSE(term->KeyboardLocked());
  EXPECT_EQ(Reports(), Strings{});
}

TEST_F(Life, TerminateDropsTheLinks) {
  term->Terminate();
  EXPECT_EQ(Lines('1', "Terminate").front(), "Terminal 10 is being Terminated ...");
  EXPECT_FALSE(Run("H"));
  // A terminated session fails in two ways: Run returns false, while a direct call throws. The
  // failed Run may leave reports of its own, so only the last source is checked.
  EXPECT_ANY_THROW(term->HostLock());
  EXPECT_EQ(ReportSources().back(), "HostLock");
}

}  // namespace
}  // namespace quillmark::testing
