// Pages, display and advisories: "d", "s", "E", "a", "A" and "#", and how a
// command string's end shows an advisory instead of unlocking.

#include <gtest/gtest.h>

#include "screen/Pages.h"
#include "support/HostPeer.h"

namespace quillmark::testing {
namespace {

using Display = TerminalFixture;
using Strings = std::vector<std::string>;
// A whole blank row, for comparison with Row, which keeps trailing blanks.
const std::string kBlank(TerminalFixture::kCols, ' ');

TEST_F(Display, DisplayOfANewPageCreatesItErasesAndHomesTheCursor) {
  // After f come field, row, column and length, each a character counted from '0', then the text.
  // Here field 0 starts at row 1, column 1 with length 3, because positions count from zero.
  ASSERT_TRUE(Run("Hf0003abc"));
  Drawn();
  ASSERT_TRUE(Run("Hd3"));
  EXPECT_EQ(term->CurrentPage(), 3);
  ASSERT_TRUE(term->Pages().Exists(3));
  EXPECT_EQ(term->Pages().Item(3).Fields().Count(), 0);
  EXPECT_NE(Drawn().find("\x1b[0m\x1b[2J"), std::string::npos);
  EXPECT_EQ(Row(1), kBlank);
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  // The old page is kept.
  EXPECT_TRUE(term->Pages().Item(0).Fields().Exists(0));
}

TEST_F(Display, DisplayOfTheShownPageRedrawsAllItsFields) {
  ASSERT_TRUE(Run("Hf0003abcf1103xyz"));
  Drawn();
  ASSERT_TRUE(Run("Hd0"));
  const std::string drawn = Drawn();
  EXPECT_NE(drawn.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(drawn.find("abc"), std::string::npos);
  EXPECT_NE(drawn.find("xyz"), std::string::npos);
  EXPECT_EQ(Screen().Text(1, 1, 3), "abc");
  EXPECT_EQ(Screen().Text(2, 1, 3), "xyz");
}

TEST_F(Display, SelectDrawsOnlyWhatChanged) {
  ASSERT_TRUE(Run("Hf0003abc"));
  Drawn();
  // Page 0 is already shown and its field is unchanged, so its text must not be sent again; d
  // would redraw it.
  ASSERT_TRUE(Run("Hs0"));
  EXPECT_EQ(Drawn().find("abc"), std::string::npos);
  // Another page: the old screen stays, only the new field is drawn.
  ASSERT_TRUE(Run("Hs1f1103xyz"));
  const std::string drawn = Drawn();
  EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(drawn.find("abc"), std::string::npos);
  EXPECT_EQ(term->CurrentPage(), 1);
  EXPECT_EQ(Screen().Text(1, 1, 3), "abc");
  EXPECT_EQ(Screen().Text(2, 1, 3), "xyz");
  // Back to page 0: its field did not change, nothing is drawn.
  ASSERT_TRUE(Run("Hs0"));
  EXPECT_EQ(Drawn().find("abc"), std::string::npos);
}

TEST_F(Display, DisplayPutsTheCursorIntoTheFirstEntryField) {
  // Field 3 is sent first, at row 3, and field 2 second, at row 2. The cursor goes to field 2, so
  // the order of sending does not decide.
  ASSERT_TRUE(Run("Hd1f0003abci321C03i211C03"));
  EXPECT_EQ(term->Pages().Item(1).CurrentField(), 2);
  EXPECT_EQ(Cursor(), std::make_pair(2, 2));
}

TEST_F(Display, EraseAllRemovesFieldsFromModelAndScreen) {
  ASSERT_TRUE(Run("Hf0003abci121C05@1"));
  ASSERT_EQ(term->Pages().Item(0).CurrentField(), 1);
  ASSERT_TRUE(Run("HE"));
  EXPECT_EQ(term->Pages().Item(0).Fields().Count(), 0);
  // Field 1 was open before the erase; -1 means that no field is open, so the page does not point
  // at a removed one.
  EXPECT_EQ(term->Pages().Item(0).CurrentField(), -1);
  EXPECT_EQ(Row(1), kBlank);
  EXPECT_EQ(Row(3), kBlank);
  ASSERT_TRUE(Run("HEf2503new"));
  EXPECT_EQ(term->Pages().Item(0).Fields().Count(), 1);
  EXPECT_EQ(Screen().Text(6, 1, 3), "new");
  // Two lines, one for each of the two E commands above.
  EXPECT_EQ(Lines('2', "CmdEraseAll"), (Strings{"Page: 0", "Page: 0"}));
}

TEST_F(Display, BellRingsAndTheFinalDisplayMovesTheCursor) {
  ASSERT_TRUE(Run("Hi121C05"));
  Drawn();
  const int bells = Screen().Bells();
  ASSERT_TRUE(Run("H#"));
  const std::string drawn = Drawn();
  // One byte for the bell and seven for the move to row 16, column 1. The cursor is parked there
  // before the end of the string brings it to the entry field at row 3, column 2.
  EXPECT_EQ(drawn.substr(0, 1 + 7), "\x07\x1b[16;1f");
  EXPECT_EQ(Screen().Bells(), bells + 1);
  EXPECT_EQ(Cursor(), std::make_pair(3, 2));
}

TEST_F(Display, AdvisoryIsShownBlinkingOnTheBottomRowWithABell) {
  ASSERT_TRUE(Run("Hi121C05"));
  Drawn();
  sink->Clear();
  const int bells = Screen().Bells();
  ASSERT_TRUE(Run("Ha05Check"));
  EXPECT_TRUE(term->AdvisoryShown());
  EXPECT_FALSE(term->KeyboardLocked());
  EXPECT_EQ(term->AdvisoryText(), "Check");
  const std::string drawn = Drawn();
  // The order matters: go to the bottom row, drop old attributes, erase the line, turn on
  // blinking, write, return to column 1, ring. Only the end of the output is compared, as other
  // drawing may come before it.
  const std::string tail = "\x1b[16;1f\x1b[0m\x1b[2K\x1b[5mCheck\x1b[16;1f\x07";
  ASSERT_GE(drawn.size(), tail.size());
  EXPECT_EQ(drawn.substr(drawn.size() - tail.size()), tail);
  // The sixth character, a blank, shows that nothing is left behind the five letters.
  EXPECT_EQ(Screen().Text(kRows, 1, 6), "Check ");
  EXPECT_TRUE(Screen().Blink(kRows, 1));
  EXPECT_EQ(Cursor(), std::make_pair(kRows, 1));
  EXPECT_EQ(Screen().Bells(), bells + 1);
  EXPECT_EQ(Lines('2', "CmdAdvisory"), Strings{"Field: 0 Size: 5 Message: Check"});
  EXPECT_TRUE(Lines('3', "HostUnlock").empty());
}

TEST_F(Display, AdvisoryFieldDigitOpensAFieldAboveZeroOnly) {
  ASSERT_TRUE(Run("Hi000C05i121C05@1"));
  ASSERT_EQ(term->Pages().Item(0).CurrentField(), 1);
  ASSERT_TRUE(Run("Ha02ok"));
  EXPECT_EQ(term->Pages().Item(0).CurrentField(), 1);
  // Moves away from field 1, so that the last check can pass only if the digit 1 in the next
  // advisory opens it. The earlier digit 0 left field 1 open instead of switching to field 0.
  ASSERT_TRUE(Run("H@0"));
  Enter();
  ASSERT_TRUE(Run("Ha12ok"));
  EXPECT_EQ(term->Pages().Item(0).CurrentField(), 1);
}

TEST_F(Display, AdvisoryLongerThanTheScreenIsShownCut) {
  const std::string text(43, 'w');  // "[" is 43
  // "[" is 0x5B, and 0x5B - 0x30 = 43. The model keeps all 43 letters while the row holds 40.
  ASSERT_TRUE(Run("Ha0[" + text));
  EXPECT_EQ(term->AdvisoryText(), text);
  EXPECT_EQ(Row(kRows), std::string(kCols, 'w'));
  // The text is cut before it is sent; the emulator's right margin is not relied on.
  EXPECT_EQ(Drawn().find(std::string(41, 'w')), std::string::npos);
}

TEST_F(Display, EmptyAdvisoryErasesTheRowRingsAndWaits) {
  ASSERT_TRUE(Run("H"));
  const int bells = Screen().Bells();
  ASSERT_TRUE(Run("Ha00"));
  EXPECT_TRUE(term->AdvisoryShown());
  EXPECT_EQ(Row(kRows), kBlank);
  EXPECT_EQ(Screen().Bells(), bells + 1);
  // An ordinary key does not dismiss the advisory; Enter does.
  Type("x");
  EXPECT_TRUE(term->AdvisoryShown());
  Enter();
  EXPECT_FALSE(term->AdvisoryShown());
}

TEST_F(Display, SecondAdvisoryReplacesTheFirstAndIsShownOnce) {
  const int bells = Screen().Bells();
  // Drawing waits for the end of the string, so the first text is replaced before it reaches the
  // client and one bell rings for both.
  ASSERT_TRUE(Run("Ha03OneAx3Two"));
  EXPECT_EQ(term->AdvisoryText(), "Two");
  EXPECT_EQ(Screen().Text(kRows, 1, 4), "Two ");
  EXPECT_EQ(Screen().Bells(), bells + 1);
  EXPECT_EQ(Drawn().find("One"), std::string::npos);
}

TEST_F(Display, AdvisoryNoOpenStepsOverItsText) {
  // Size 3 takes "#E#" as text, leaving the last # as a command. Hence one bell command and no
  // erase, although both letters occur in the text.
  ASSERT_TRUE(Run("HAx3#E##"));
  EXPECT_EQ(term->AdvisoryText(), "#E#");
  EXPECT_EQ(Lines('2', "CmdBell").size(), 1u);
  EXPECT_TRUE(Lines('2', "CmdEraseAll").empty());
  EXPECT_EQ(Lines('2', "CmdAdvisoryNoOpen"), Strings{"Size: 3 Message: #E#"});
}

TEST_F(Display, AdvisoryNoOpenWhileLockedKeepsKeysRefusedAfterEnter) {
  // "?" is 0x3F, and 0x3F - 0x30 = 15, which is row 16. Field 2 thus lies on the bottom row, where
  // the advisory will cover it.
  ASSERT_TRUE(Run("Hi121C05f2?03end"));
  Type("ab");
  Enter();
  ASSERT_TRUE(term->KeyboardLocked());
  // Takes away what the first Enter sent, so that the later check for no replies sees only what
  // follows.
  Replies();
  ASSERT_TRUE(Run("HAx4Wait"));
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(Screen().Text(kRows, 1, 5), "Wait ");
  // This Enter dismisses the advisory but does not lift the lock, which was set before the
  // advisory came.
  Enter();
  EXPECT_FALSE(term->AdvisoryShown());
  // The bottom row is the page's own again, without the lock text.
  EXPECT_EQ(Screen().Text(kRows, 1, 6), "end   ");
  EXPECT_EQ(Cursor(), std::make_pair(3, 2));
  const int bells = Screen().Bells();
  Type("c");
  Enter();
  // The letter and the Enter are each refused with a bell; the value stays "ab" and nothing is
  // sent.
  EXPECT_EQ(Screen().Bells(), bells + 2);
  EXPECT_EQ(term->Pages().Item(0).Fields().Item(1).Value(), "ab");
  EXPECT_TRUE(Replies().empty());
  // A string without an advisory unlocks the keyboard at its end.
  ASSERT_TRUE(Run("H"));
  EXPECT_FALSE(term->KeyboardLocked());
}

TEST_F(Display, FailingAdvisoryLeavesItPending) {
  // An advisory whose drawing fails stays pending for the next string.
  term->Client(nullptr);
  // Without a client the drawing at the end of the string throws, and Run turns that into false.
  EXPECT_FALSE(Run("Ha02ok"));
  EXPECT_TRUE(term->AdvisoryShown());
  EXPECT_EQ(ReportSources().back(), "ParseHost");
}

}  // namespace
}  // namespace quillmark::testing
