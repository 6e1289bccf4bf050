// The host command interpreter: the walk over a command string, unknown
// letters, failures, text arguments, and the commands that are accepted
// but not carried out.

#include <gtest/gtest.h>

#include "screen/Pages.h"
#include "support/HostPeer.h"

namespace quillmark::testing {
namespace {

using Parse = TerminalFixture;
using Strings = std::vector<std::string>;

// Builds the exact trace line the interpreter logs for a letter it does not know; the whole text
// is compared, so a change of wording must be made in both places.
std::string Unknown(char letter) {
  return std::string("!!! Unknown command '") + letter + "'. The remainder of the packet will be ignored !!!!";
}

// "H" without commands still ends like any other string: the page is shown, the keyboard is
// unlocked and the lock text is erased from the bottom row.
TEST_F(Parse, HostAloneDrawsAndUnlocks) {
  EXPECT_EQ(Row(kRows).substr(0, 6), "LOCK-H");
  ASSERT_TRUE(Run("H"));
  EXPECT_FALSE(term->KeyboardLocked());
  EXPECT_EQ(Row(kRows), std::string(kCols, ' '));
  EXPECT_EQ(Lines('3', "HostUnlock"), Strings{"Unlocking Keyboard"});
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(Replies().empty());
}

// An unknown letter is not a failure. Run succeeds, the commands before it count, and the rest is
// dropped: in "H#X#" the first bell rings, "X" stops the walk and the last "#" is not reached.
TEST_F(Parse, UnknownLetterStopsTheWalkButTheResultIsShown) {
  // The second bell is never looked at; "S" is not "s".
  for (const char* text : {"H#X#", "H#S1#", "H#?#"}) {
    SCOPED_TRACE(text);
    Build(kID);
    const int bells = Screen().Bells();
    ASSERT_TRUE(Run(text));
    EXPECT_EQ(Lines('2', "CmdBell").size(), 1u);
    EXPECT_EQ(Lines('1', "ParseHost"), Strings{Unknown(text[2])});
    EXPECT_EQ(Screen().Bells(), bells + 1);
    EXPECT_FALSE(term->KeyboardLocked());
    EXPECT_EQ(term->CurrentPage(), 0);
  }
}

// A missing or negative number is a failure, unlike an unknown letter: Run returns false, nothing
// is drawn and the lock stays. The command reports first and ParseHost after it, as the error
// passes outward. In "Hu0/" the length character "/" is one below '0' and so reads as -1.
TEST_F(Parse, MissingDigitFailsWithoutDrawingOrUnlocking) {
  struct Case {
    const char* text;
    Strings sources;
  } cases[] = {
      {"Hr", {"CmdReadField", "ParseHost"}},
      {"Hd", {"CmdDisplay", "ParseHost"}},
      {"Hf00", {"CmdFixedField", "ParseHost"}},
      {"Hi00012", {"CmdInitField", "ParseHost"}},
      {"Hu0/", {"CmdUpdateField", "ParseHost"}},     // negative length
      {"Ha0/", {"CmdAdvisory", "ParseHost"}},
      {"HI/", {"CmdInsert", "ParseHost"}},
      {"Hv1", {"CmdVisibleMatch", "ParseHost"}},
      {"Hb1", {"CmdBits", "ParseHost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Build(kID);
    EXPECT_FALSE(Run(c.text));
    EXPECT_EQ(ReportSources(), c.sources);
    EXPECT_TRUE(term->KeyboardLocked());
    EXPECT_EQ(Drawn(), "");
    EXPECT_EQ(Row(kRows).substr(0, 6), "LOCK-H");
    EXPECT_TRUE(Lines('3', "HostUnlock").empty());
  }
}

// There is no rollback. The field on page 0 and the move to page 1 are done before "r" fails for
// want of its digit, and both remain.
TEST_F(Parse, CommandsBeforeAFailureKeepTheirEffect) {
  EXPECT_FALSE(Run("Hf0003abcd1r"));
  EXPECT_EQ(term->CurrentPage(), 1);
  EXPECT_TRUE(term->Pages().Item(0).Fields().Exists(0));
  EXPECT_EQ(ReportSources(), (Strings{"CmdReadField", "ParseHost"}));
}

TEST_F(Parse, TextArgumentsHoldCommandLettersAsText) {
  const int bells = Screen().Bells();
  // "u03" takes the next three characters as its value. Read as commands, "E#E" would erase the
  // page and ring the bell, which the checks below rule out.
  ASSERT_TRUE(Run("Hf0003abcu03E#E"));
  EXPECT_EQ(term->Pages().Item(0).Fields().Item(0).Value(), "E#E");
  EXPECT_EQ(Screen().Text(1, 1, 3), "E#E");
  EXPECT_EQ(Screen().Bells(), bells);
  EXPECT_TRUE(Lines('2', "CmdEraseAll").empty());
  EXPECT_TRUE(Lines('1', "ParseHost").empty());
}

// Missing text is tolerated where a missing digit is not: a length of 9 with two characters left
// gives the value "ab", and the string ends normally.
TEST_F(Parse, TextRunningPastTheEndIsShortened) {
  ASSERT_TRUE(Run("Hf0009ab"));
  EXPECT_EQ(term->Pages().Item(0).Fields().Item(0).Value(), "ab");
  EXPECT_FALSE(term->KeyboardLocked());
  EXPECT_TRUE(Reports().empty());
}

// Each not-supported command is followed by "#": exactly one bell means it
// stepped over exactly its arguments; its own arguments are bells or digits
// that would be unknown commands if read as letters.
TEST_F(Parse, NotSupportedCommandsStepOverExactlyTheirArguments) {
  struct Case {
    const char* command;
    const char* source;
  } cases[] = {
      {"D###########", "CmdDate"},
      {"F#", "CmdChangeFont"},
      {"p##", "CmdPrint"},
      {"I3###", "CmdInsert"},
      {"M3###", "CmdMileStone"},
      {"O3###", "CmdMileStoneAndOpen"},
      {"N3###", "CmdAckMileStone"},
      {"I0", "CmdInsert"},
      {"L123123", "CmdLocal"},
      {"L122-5", "CmdLocal"},
      {"v12###", "CmdVisibleMatch"},
      {"w12###", "CmdHiddenMatch"},
      {"y123###", "CmdAIAG"},
  };
  // For commands with a count the digit sets how much is skipped: "I3###" skips three characters,
  // and "I0" none, so the "#" added below is read at once. In "L122-5" the third digit is the
  // length of the number, here the two characters "-5".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Build(kID);
    ASSERT_TRUE(Run(std::string("H") + c.command + "#"));
    EXPECT_EQ(Lines('2', c.source), Strings{"!!! NOT SUPPORTED !!!"});
    EXPECT_EQ(Lines('2', "CmdBell").size(), 1u);
    // Stepping over too few digits would leave one to be read as an unknown command, and that
    // would show up here.
    EXPECT_TRUE(Lines('1', "ParseHost").empty());
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(term->KeyboardLocked());
    EXPECT_TRUE(Replies(5).empty());
  }
}

// The characters taken by the length must form a number as a whole: "ab", no characters at all, a
// sign alone and "1x3" all fail, while "123" and "-5" pass in the test above.
TEST_F(Parse, LocalNeedsAWholeNumber) {
  for (const char* text : {"HL122ab", "HL120", "HL121-", "HL1231x3"}) {
    SCOPED_TRACE(text);
    Build(kID);
    EXPECT_FALSE(Run(text));
    EXPECT_EQ(ReportSources(), (Strings{"CmdLocal", "ParseHost"}));
    EXPECT_TRUE(term->KeyboardLocked());
  }
}

TEST_F(Parse, DateWithFewerCharactersEndsNormally) {
  // The date is skipped like text: reaching the end of the string early is no failure.
  ASSERT_TRUE(Run("HD12345"));
  EXPECT_EQ(Lines('2', "CmdDate"), Strings{"!!! NOT SUPPORTED !!!"});
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(term->KeyboardLocked());
}

TEST_F(Parse, BitsAreAcceptedAndIgnored) {
  // Both digits belong to "b", so the "#" after them is the next command and rings once.
  ASSERT_TRUE(Run("Hb12#"));
  EXPECT_EQ(Lines('2', "CmdBits"), Strings{"Bits command ignored - can't redirect serial input."});
  EXPECT_EQ(Lines('2', "CmdBell").size(), 1u);
  EXPECT_TRUE(Replies(5).empty());
}

// "z" itself succeeds, so only ParseHost reports: the failure comes at the end of the string, when
// page 0 is to be shown and no longer exists. The current page number stays 0 even though there is
// no such page.
TEST_F(Parse, InitializeLastLeavesNoPageToShow) {
  ASSERT_TRUE(Run("Hf0003abc"));
  sink->Clear();
  Drawn();
  EXPECT_FALSE(Run("Hz"));
  EXPECT_EQ(Lines('2', "CmdInitialize"), Strings{""});
  EXPECT_EQ(ReportSources(), Strings{"ParseHost"});
  EXPECT_FALSE(term->Pages().Exists(0));
  EXPECT_EQ(term->CurrentPage(), 0);
  // The command string unlocked nothing; the previous one had.
  EXPECT_TRUE(Lines('3', "HostUnlock").empty());
  EXPECT_EQ(Drawn(), "");
}

TEST_F(Parse, InitializeKeepsTheLockUntilAPageIsShown) {
  // The first string of a new session, so nothing has unlocked the keyboard yet, and the lock text
  // from the start is still on the screen.
  EXPECT_FALSE(Run("Hz"));
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(Row(kRows).substr(0, 6), "LOCK-H");
}

TEST_F(Parse, InitializeThenDisplayBuildsANewScreen) {
  ASSERT_TRUE(Run("Hf0003old"));
  // "d2" after "z" gives the string a page to show at its end, which is what makes it succeed.
  // Field 1 is placed at row 2, column 1, and entry field 2 at row 3, column 2 with size 5, where
  // the cursor ends up.
  ASSERT_TRUE(Run("Hzd2f1103newi221C05"));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(term->CurrentPage(), 2);
  EXPECT_FALSE(term->Pages().Exists(0));
  EXPECT_EQ(Screen().Text(1, 1, 3), "   ");
  EXPECT_EQ(Screen().Text(2, 1, 4), "new ");
  EXPECT_EQ(Screen().Text(3, 2, 5), ".....");
  EXPECT_EQ(Cursor(), std::make_pair(3, 2));
  EXPECT_FALSE(term->KeyboardLocked());
}

TEST_F(Parse, AdvisoryAnywhereIsShownInsteadOfUnlocking) {
  // The advisory comes first in the string, yet it is still on the bottom row after the field
  // command has been carried out, and its presence replaces the unlocking at the end.
  ASSERT_TRUE(Run("Ha03Hey#f0003abc"));
  EXPECT_TRUE(term->AdvisoryShown());
  EXPECT_TRUE(Lines('3', "HostUnlock").empty());
  EXPECT_EQ(Screen().Text(kRows, 1, 4), "Hey ");
  EXPECT_TRUE(Screen().Blink(kRows, 1));
  EXPECT_EQ(Screen().Text(1, 1, 3), "abc");
}

TEST_F(Parse, EachCommandTracesOneLine) {
  // Each command letter occurs once, so each source must have exactly one line. "/" after "o" is
  // traced as -1, the value for no field.
  ASSERT_TRUE(Run("Hd1f0003abci121C05u13xyzc1C#e0@1o/s1E"));
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"CmdDisplay", "Page: 1"},
      {"CmdFixedField", "Field: 0 Row: 1 Col: 1 Size: 3 Value: abc"},
      {"CmdInitField", "Field: 1 Row: 3 Col: 2 Style: 67 Flags: 48 Size: 5"},
      {"CmdUpdateField", "Field: 1 Size: 3 Value: xyz"},
      {"CmdClearField", "Field: 1"},
      {"CmdClearAllFields", ""},
      {"CmdBell", ""},
      {"CmdEraseField", "Field: 0"},
      {"CmdMoveCursor", "Field: 1"},
      {"CmdOpen", "Field: -1"},
      {"CmdSelectPage", "Page: 1"},
      {"CmdEraseAll", "Page: 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines('2', c.source), Strings{c.message}) << c.source;
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace quillmark::testing
