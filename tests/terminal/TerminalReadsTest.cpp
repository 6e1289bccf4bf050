// Read, query and device commands: the replies they send the host, byte
// for byte, the HeyYou prompt, the printer pass-through and masked traces.

#include <gtest/gtest.h>

#include "screen/Pages.h"
#include "support/HostPeer.h"

namespace quillmark::testing {
namespace {

using Reads = TerminalFixture;
using Strings = std::vector<std::string>;

TEST_F(Reads, ReadAllSendsEveryFieldInOrderOfAddition) {
  ASSERT_TRUE(Run("Hf3003abci111C04f2203hid"));
  // Drawing cleared the marks; "u" sets one again, and "R" leaves it.
  ASSERT_TRUE(Run("Hu12xyRm"));
  EXPECT_EQ(Replies(), (Strings{"=33abc", "=12xy", "=23hid", "=12xy"}));
  EXPECT_EQ(Lines('2', "CmdReadAll"), Strings{"'"});
}

TEST_F(Reads, ReadAllOnAnEmptyPageSendsNothing) {
  ASSERT_TRUE(Run("HR"));
  EXPECT_TRUE(Replies().empty());
}

TEST_F(Reads, ReadFieldSendsOneOrNothing) {
  ASSERT_TRUE(Run("Hf3003abci111C04"));
  ASSERT_TRUE(Run("Hr1r3r7"));
  EXPECT_EQ(Replies(), (Strings{"=10", "=33abc"}));
  EXPECT_EQ(Lines('2', "CmdReadField"), (Strings{"Field: 1", "Field: 3", "Field: 7"}));
}

TEST_F(Reads, ModifiedReadTwiceThenOnlyWhatChangedAfterAKeyReply) {
  ASSERT_TRUE(Run("Hi111C04i222C04"));
  Type("ab");
  Tab();
  ASSERT_TRUE(Run("Hmm"));
  EXPECT_EQ(Replies(), (Strings{"=12ab", "=12ab"}));
  EXPECT_EQ(Lines('2', "CmdModifiedRead"), (Strings{"", ""}));
  // A key reply clears the marks.
  Type("cd");
  Enter();
  ASSERT_EQ(Replies(), Strings{"RF02=22cd"});
  ASSERT_TRUE(Run("Hu13newm"));
  EXPECT_EQ(Replies(), Strings{"=13new"});
}

TEST_F(Reads, ParameterQueryExactBytes) {
  ASSERT_TRUE(Run("H!"));
  EXPECT_EQ(Replies(), (Strings{std::string("R!5m00X\xEC@0"), "H0"}));
  EXPECT_EQ(Lines('2', "CmdParameterQuery"), Strings{""});
}

TEST_F(Reads, FrameCarriesTheTerminalNumberAndIacEor) {
  ASSERT_TRUE(Run("H!"));
  EXPECT_EQ(host->Frames(), (Strings{std::string("10R!5m00X\xEC@0"), "10H0"}));
}

TEST_F(Reads, WakeSendsTheFunctionKeyResponseWithoutLocking) {
  ASSERT_TRUE(Run("Hi111C04"));
  ASSERT_TRUE(Run("Hu12abW3"));
  EXPECT_EQ(Replies(), Strings{"RF31=12ab"});
  EXPECT_FALSE(term->KeyboardLocked());
  EXPECT_EQ(Lines('2', "CmdWake"), Strings{"FKey: 3"});
}

TEST_F(Reads, WakeDuringAHeyYouPrompt) {
  ASSERT_TRUE(Run("Hh35Name?x"));
  Type("abc");
  // Another key: an empty reply, the frame holds only the terminal number.
  ASSERT_TRUE(Run("HW2"));
  EXPECT_EQ(Replies(), Strings{""});
  ASSERT_TRUE(Run("HW0"));
  EXPECT_EQ(Replies(), Strings{"R?3abc"});
  EXPECT_FALSE(term->Pages().Item(0).HeyYouActive());
  EXPECT_FALSE(term->KeyboardLocked());
}

TEST_F(Reads, HeyYouPromptOnTheBottomRowThenEnterAnswers) {
  ASSERT_TRUE(Run("Hf0003abch35Name?x#"));
  EXPECT_EQ(Lines('2', "CmdHeyYou"), Strings{" Size: 5 Length: 3 Value: Name?"});
  // The character after the prompt is stepped over; the bell after it runs.
  EXPECT_EQ(Lines('2', "CmdBell").size(), 1u);
  EXPECT_EQ(Screen().Text(kRows, 1, 8), "Name?...");
  EXPECT_EQ(Cursor(), std::make_pair(kRows, 6));
  Type("ok");
  EXPECT_EQ(Screen().Text(kRows, 1, 8), "Name?ok.");
  // Another function key is refused with a bell.
  const int bells = Screen().Bells();
  term->FunctionKey(2);
  client.Commit();
  EXPECT_EQ(Screen().Bells(), bells + 1);
  EXPECT_TRUE(Replies(5).empty());
  Enter();
  EXPECT_EQ(Replies(), Strings{"R?2ok"});
  EXPECT_TRUE(term->KeyboardLocked());
}

TEST_F(Reads, HeyYouFillingTheRowLeavesNoFiller) {
  // 10 answer characters (':') and 30 of prompt ('N') fill the 40 columns.
  ASSERT_TRUE(Run("Hh:N" + std::string(30, 'p') + "x"));
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(term->Pages().Item(0).Fields().Exists(Page::kHeyYouFiller));
  EXPECT_EQ(Row(kRows), std::string(30, 'p') + std::string(10, '.'));
}

TEST_F(Reads, HeyYouLongerThanTheRowIsCutToIt) {
  struct Case {
    int prompt, answer;          // as the host asks
    int shownPrompt, shownAnswer;
  } cases[] = {
      {30, 20, 30, 10},  // the answer is cut to the rest of the row
      {45, 5, 39, 1},    // the prompt leaves the last column to the answer
      {39, 0, 39, 0},    // no answer asked for: none given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.prompt << " + " << c.answer);
    Build(kID);
    ASSERT_TRUE(Run(std::string("Hh") + static_cast<char>('0' + c.answer) + static_cast<char>('0' + c.prompt) +
                    std::string(static_cast<size_t>(c.prompt), 'p') + "x"));
    Fields& fields = term->Pages().Item(0).Fields();
    EXPECT_EQ(fields.Item(Page::kHeyYouPrompt).Length(), c.shownPrompt);
    EXPECT_EQ(fields.Item(Page::kHeyYouAnswer).Col(), c.shownPrompt + 1);
    EXPECT_EQ(fields.Item(Page::kHeyYouAnswer).Length(), c.shownAnswer);
    EXPECT_EQ(Row(kRows), std::string(static_cast<size_t>(c.shownPrompt), 'p') +
                              std::string(static_cast<size_t>(c.shownAnswer), '.') +
                              std::string(static_cast<size_t>(kCols - c.shownPrompt - c.shownAnswer), ' '));
    EXPECT_EQ(Cursor(), std::make_pair(kRows, c.shownPrompt + 1));
  }
}

TEST_F(Reads, PrinterPassThroughIsWrappedInPrintOnAndOff) {
  ASSERT_TRUE(Run("H>125hello#"));
  EXPECT_NE(Drawn().find("\x1b[5ihello\x1b[4i"), std::string::npos);
  EXPECT_EQ(Lines('2', "CmdPrinterPortPass"), Strings{"Port: 1 Format: 2 Size: 5 Value: hello"});
  EXPECT_EQ(Lines('2', "CmdBell").size(), 1u);
  EXPECT_TRUE(Replies(5).empty());
}

TEST_F(Reads, PasswordValuesAreMaskedInTheTraceButSentUnchanged) {
  // 'K' is entry (0x03) with the password bit (0x08).
  ASSERT_TRUE(Run("Hi111K04u16secretr1R"));
  EXPECT_EQ(Replies(), (Strings{"=16secret", "=16secret"}));
  int masked = 0;
  for (const auto& l : sink->Lines()) {
    if (l.source == "SendResponse" && l.message == "Length: 9 Data: [=16******]") ++masked;
    if (l.source == "SendResponse") {
      EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
    }
  }
  EXPECT_EQ(masked, 2);
}

TEST_F(Reads, FailedSendFailsTheCommand) {
  ASSERT_TRUE(Run("Hf3003abc"));
  host->Link()->Terminate();
  sink->Clear();
  EXPECT_FALSE(Run("HR#"));
  EXPECT_EQ(ReportSources(), (Strings{"SendResponse", "CmdReadAll", "ParseHost"}));
  EXPECT_TRUE(Lines('2', "CmdBell").empty());
}

}  // namespace
}  // namespace quillmark::testing
