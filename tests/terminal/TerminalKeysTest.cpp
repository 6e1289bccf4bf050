// The operator's keys in each state of the session: advisory shown,
// keyboard locked, free.

#include <gtest/gtest.h>

#include "screen/Pages.h"
#include "support/HostPeer.h"

namespace quillmark::testing {
namespace {

using Strings = std::vector<std::string>;

class Keys : public TerminalFixture {
 protected:
  // Entry fields 1 and 2 on rows 2 and 3, a fixed title; field 1 current.
  void Form(std::string_view more = "") {
    ASSERT_TRUE(Run("Hf0003Tit" "i111C04" "i221C04" + std::string(more)));
    sink->Clear();
    Drawn();
  }
  Page& Current() { return term->Pages().Item(term->CurrentPage()); }
  size_t IndexOf(std::string_view source) const {
    const auto& lines = sink->Lines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].source == source) return i;
    return lines.size();
  }
};

TEST_F(Keys, EnterSendsFunctionKeyZeroWithTheTouchedValuesAndLocks) {
  Form();
  Type("ab");
  Enter();
  EXPECT_EQ(Replies(), Strings{"RF01=12ab"});
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(Screen().Text(kRows, 1, 6), "LOCK-H");
  // The lock text was drawn before the reply left.
  EXPECT_LT(IndexOf("HostLock"), IndexOf("SendResponse"));
  EXPECT_LT(IndexOf("SendResponse"), sink->Lines().size());
  EXPECT_EQ(Lines('2', "FunctionKey"), Strings{"Function Key 0 pressed."});
  // Until the host's next string ends.
  ASSERT_TRUE(Run("H"));
  EXPECT_FALSE(term->KeyboardLocked());
  EXPECT_EQ(Screen().Text(kRows, 1, 6), "      ");
  EXPECT_EQ(Cursor(), std::make_pair(2, 2));
}

TEST_F(Keys, AFieldEmptiedByDeleteOnArrivalIsReported) {
  Form("u13abc");
  Type("\x08");  // Delete as the first key in field 1, which shows abc
  EXPECT_EQ(Screen().Text(2, 2, 4), "....");
  Enter();
  EXPECT_EQ(Replies(), Strings{"RF01=10"});
}

TEST_F(Keys, FunctionKeyRepliesWithItsDigitAndTheCurrentField) {
  Form();
  Tab();
  Type("xyz");
  term->FunctionKey(12);
  EXPECT_EQ(Replies(), Strings{"RF<2=23xyz"});
  EXPECT_TRUE(term->KeyboardLocked());
}

TEST_F(Keys, FunctionKeyWithoutCurrentFieldSendsSlash) {
  ASSERT_TRUE(Run("Hf0003Tit"));
  term->FunctionKey(3);
  EXPECT_EQ(Replies(), Strings{"RF3/"});
}

TEST_F(Keys, LockedKeyboard) {
  Form();
  Enter();
  Replies();
  Drawn();
  const int bells = Screen().Bells();
  // A function key does nothing at all.
  term->FunctionKey(4);
  client.Commit();
  EXPECT_EQ(Drawn(), "");
  // Enter and ordinary keys ring the bell; nothing is typed or sent.
  Enter();
  Type("q");
  Tab();
  EXPECT_EQ(Screen().Bells(), bells + 3);
  EXPECT_EQ(Current().Fields().Item(1).Value(), "");
  // Arrows: trace only.
  term->DownKey();
  EXPECT_EQ(Current().CurrentField(), 1);
  EXPECT_EQ(Lines('2', "DownKey"), (Strings{"DownKey pressed.", "Current Field: 1"}));
  EXPECT_TRUE(Replies(5).empty());
}

TEST_F(Keys, AdvisoryBlocksKeysUntilEnter) {
  Form("u13abc");
  ASSERT_TRUE(Run("Ha05Hello"));
  Drawn();
  const int bells = Screen().Bells();
  Type("zz");
  EXPECT_EQ(Current().Fields().Item(1).Value(), "abc");
  EXPECT_EQ(Screen().Text(kRows, 1, 5), "Hello");
  EXPECT_EQ(Screen().Text(2, 2, 4), "abc.");
  // Function and arrow keys ring the bell.
  term->FunctionKey(1);
  term->UpKey();
  client.Commit();
  EXPECT_EQ(Screen().Bells(), bells + 2);
  EXPECT_TRUE(Replies(5).empty());
  Enter();
  EXPECT_FALSE(term->AdvisoryShown());
  EXPECT_EQ(Screen().Text(kRows, 1, 5), "     ");
  EXPECT_EQ(Cursor(), std::make_pair(2, 2));
  EXPECT_EQ(Lines('2', "KeyPress"),
            (Strings{"%122", "Current Field: 1", "%122", "Current Field: 1", "%013", "Current Field: 1"}));
  EXPECT_TRUE(Replies(5).empty());
  // "a" unlocked: typing goes on.
  Type("q");
  EXPECT_EQ(Current().Fields().Item(1).Value(), "q");
}

// After "z" the session has no page until the host defines one: every key
// meets an empty page, as on a screen with nothing to edit, and none of
// them is an error.
TEST_F(Keys, WithoutAPageKeysMeetNothingToEdit) {
  Form("u13abc");
  // The advisory unlocks; the string then fails at its end (no page to show).
  ASSERT_FALSE(Run("Hza00"));
  ASSERT_FALSE(term->Pages().Exists(term->CurrentPage()));
  ASSERT_TRUE(term->AdvisoryShown());
  ASSERT_FALSE(term->KeyboardLocked());
  sink->Clear();
  Drawn();
  const int bells = Screen().Bells();
  // Advisory pending: typing does nothing, function and arrow keys ring.
  Type("x");
  term->FunctionKey(1);
  term->UpKey();
  client.Commit();
  EXPECT_EQ(Screen().Bells(), bells + 2);
  Enter();  // clears it: cursor home, bottom row erased
  EXPECT_FALSE(term->AdvisoryShown());
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  // Free: typing and moving find no field; a function key replies with "/".
  Type("q\t");
  for (void (Terminal::*key)() : {&Terminal::UpKey, &Terminal::DownKey, &Terminal::LeftKey, &Terminal::RightKey})
    (term.get()->*key)();
  client.Commit();
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  EXPECT_TRUE(Replies(5).empty());
  EXPECT_EQ(Lines('1', "KeyPress"), Strings{"Current Field: -1"});
  EXPECT_EQ(Lines('2', "DownKey"), (Strings{"DownKey pressed.", "Current Field: -1"}));
  Enter();
  EXPECT_EQ(Replies(), Strings{"RF0/"});
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(Screen().Text(kRows, 1, 6), "LOCK-H");
  // Locked: Enter and typing ring, a function key does nothing.
  const int lockedBells = Screen().Bells();
  Type("\rq");
  term->FunctionKey(2);
  term->RightKey();
  client.Commit();
  EXPECT_EQ(Screen().Bells(), lockedBells + 2);
  EXPECT_TRUE(Replies(5).empty());
  EXPECT_EQ(Reports(), Strings{});
  EXPECT_EQ(term->Pages().Count(), 0);
  // The next page the host defines takes the keys as usual.
  ASSERT_TRUE(Run("Hd0i111C04"));
  Type("7");
  EXPECT_EQ(Current().Fields().Item(1).Value(), "7");
  EXPECT_EQ(Reports(), Strings{});
}

TEST_F(Keys, TabMovesOnAndWraps) {
  Form();
  Tab();
  EXPECT_EQ(Current().CurrentField(), 2);
  EXPECT_EQ(Cursor(), std::make_pair(3, 2));
  Tab();
  EXPECT_EQ(Current().CurrentField(), 1);
  EXPECT_EQ(Cursor(), std::make_pair(2, 2));
  EXPECT_EQ(Lines('2', "KeyPress"), (Strings{"%009", "Current Field: 2", "%009", "Current Field: 1"}));
  EXPECT_TRUE(Replies(5).empty());
}

TEST_F(Keys, ArrowKeysMoveBetweenEntryFields) {
  Form("i331C04");
  struct Step {
    void (Terminal::*key)();
    const char* source;
    int current;
  } steps[] = {
      {&Terminal::DownKey, "DownKey", 2}, {&Terminal::RightKey, "RightKey", 3},
      {&Terminal::RightKey, "RightKey", 1}, {&Terminal::UpKey, "UpKey", 3},
      {&Terminal::LeftKey, "LeftKey", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.source);
    sink->Clear();
    (term.get()->*s.key)();
    client.Commit();
    EXPECT_EQ(Current().CurrentField(), s.current);
    EXPECT_EQ(Cursor(), std::make_pair(s.current + 1, 2));
    EXPECT_EQ(Lines('2', s.source),
              (Strings{std::string(s.source) + " pressed.", "Current Field: " + std::to_string(s.current)}));
  }
  EXPECT_TRUE(Replies(5).empty());
}

TEST_F(Keys, OrdinaryKeysEchoAndTraceTheCurrentField) {
  Form();
  Type("ab");
  EXPECT_EQ(Screen().Text(2, 2, 4), "ab..");
  EXPECT_EQ(Lines('2', "KeyPress"), (Strings{"%097", "%098"}));
  EXPECT_EQ(Lines('1', "KeyPress"), (Strings{"Current Field: 1", "Current Field: 1"}));
}

TEST_F(Keys, FillingATransmitOnEntryFieldSendsItsReply) {
  // 'G' is entry (0x03) with transmit on entry (0x04).
  Form("i431G02");
  ASSERT_TRUE(Run("H@4"));
  Type("12");
  EXPECT_EQ(Replies(), Strings{"R%4=4212"});
  EXPECT_TRUE(term->KeyboardLocked());
}

TEST_F(Keys, LeavingAChangedTransmitOnEntryFieldSendsItsReply) {
  Form("i431G04");
  ASSERT_TRUE(Run("H@4"));
  Type("7");
  term->DownKey();
  EXPECT_EQ(Replies(), Strings{"R%4=417"});
  EXPECT_TRUE(term->KeyboardLocked());
  Build(kID);
  Form("i431G04");
  ASSERT_TRUE(Run("H@4"));
  Type("7");
  Tab();
  EXPECT_EQ(Replies(), Strings{"R%4=417"});
}

TEST_F(Keys, FillingAnAutoAdvanceFieldMovesOnWithoutSending) {
  // Flags 0x08: auto-advance.
  Form("+1C\x08");
  ASSERT_TRUE(Run("H@1"));
  Type("abcd");
  EXPECT_EQ(Current().CurrentField(), 2);
  EXPECT_EQ(Cursor(), std::make_pair(3, 2));
  EXPECT_TRUE(Replies(5).empty());
  EXPECT_FALSE(term->KeyboardLocked());
}

TEST_F(Keys, FunctionKeyDuringHeyYou) {
  Form("h24Pin?x");
  const int bells = Screen().Bells();
  term->FunctionKey(5);
  client.Commit();
  EXPECT_EQ(Screen().Bells(), bells + 1);
  EXPECT_TRUE(Replies(5).empty());
  Type("42");
  Enter();
  EXPECT_EQ(Replies(), Strings{"R?242"});
}

TEST_F(Keys, PasswordCharactersNeverReachTheTrace) {
  // 'K' is entry (0x03) with the password bit (0x08).
  Form("i331K06@3");
  Type("Zq9x");
  EXPECT_EQ(Screen().Text(4, 2, 6), "****..");
  // Enter too: every key is masked while the field has the cursor.
  Enter();
  EXPECT_EQ(Replies(), Strings{"RF03=34Zq9x"});
  for (const auto& l : sink->Lines()) {
    for (const char* secret : {"Zq9x", "Zq", "q9", "9x", "%090", "%113", "%057", "%120"})
      EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
  }
  EXPECT_EQ(Lines('2', "KeyPress"), (Strings{"%042", "%042", "%042", "%042", "%042"}));
  EXPECT_TRUE(sink->Contains("Data: [RF03=34****]"));
}

TEST_F(Keys, PasswordMaskUsesTheFirstCharacterOfTheSetting) {
  config.Password = "#!";
  Form("i331K06@3");
  Type("a");
  EXPECT_EQ(Lines('2', "KeyPress"), Strings{"%035"});
}

TEST_F(Keys, AnEmptyPasswordSettingStillMasksTypedPasswordKeys) {
  config.Password = "";
  Form("i331K06@3");
  Type("a");
  EXPECT_EQ(Lines('2', "KeyPress"), Strings{"%042"});
}

TEST_F(Keys, EmptyKeyFailsBeforeTheTrap) {
  Form();
  EXPECT_ANY_THROW(term->KeyPress(""));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(Keys, FailingSendKeepsTheKeyboardLocked) {
  Form();
  host->Link()->Terminate();
  EXPECT_ANY_THROW(Enter());
  EXPECT_TRUE(term->KeyboardLocked());
  EXPECT_EQ(ReportSources(), (Strings{"SendResponse", "FunctionKey", "KeyPress"}));
}

TEST_F(Keys, KeysWithoutAClientFailUnderTheirOwnNames) {
  Form();
  ASSERT_TRUE(Run("Ha00"));
  term->Client(nullptr);
  struct Case {
    void (Terminal::*key)();
    const char* source;
  } cases[] = {{&Terminal::UpKey, "UpKey"}, {&Terminal::DownKey, "DownKey"},
               {&Terminal::LeftKey, "LeftKey"}, {&Terminal::RightKey, "RightKey"}};
  for (const auto& c : cases) {
    sink->Clear();
    EXPECT_ANY_THROW((term.get()->*c.key)());
    EXPECT_EQ(ReportSources(), Strings{c.source});
  }
}

// The key mode: an advisory first, then the host's lock, then a HeyYou
// prompt on the page shown. "A" leaves the lock under the advisory.
TEST_F(Keys, KeyModeFollowsTheLockTheAdvisoryAndThePrompt) {
  using Mode = Terminal::KeyMode;
  EXPECT_EQ(term->Mode(), Mode::HostLocked);
  struct Step {
    std::string host, keys;
    Mode mode;
    bool locked;
  };
  const Step steps[] = {
      {"Hi111C04", "", Mode::Free, false},
      {"Hh35Name?", "", Mode::HeyYou, false},
      {"Hs1", "", Mode::Free, false},
      {"Hs0", "", Mode::HeyYou, false},
      {"", "ab\r", Mode::HostLocked, true},
      {"H", "", Mode::Free, false},
      {"Ha05Hello", "", Mode::AdvisoryShown, false},
      {"", "x", Mode::AdvisoryShown, false},
      {"", "\r", Mode::Free, false},
      {"", "\r", Mode::HostLocked, true},
      {"HA04Wait", "", Mode::AdvisoryShown, true},
      {"", "\r", Mode::HostLocked, true},
      {"H", "", Mode::Free, false},
  };
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    if (!step.host.empty()) {
      ASSERT_TRUE(Run(step.host)) << step.host;
    }
    Type(step.keys);
    Replies(5);
    EXPECT_EQ(static_cast<int>(term->Mode()), static_cast<int>(step.mode)) << "step " << n;
    EXPECT_EQ(term->KeyboardLocked(), step.locked) << "step " << n;
  }
}

}  // namespace
}  // namespace quillmark::testing
