// A page: the current field and the previous one, where the cursor goes,
// the three replies and the HeyYou prompt.

#include "screen/Page.h"

#include <gtest/gtest.h>

#include "screen/ScreenFixture.h"

namespace quillmark::testing {
namespace {

const std::string kEnterKey = "\r";

// Cursor() and the screen model see only what was sent, so a test commits, or calls a page method
// that does, before it looks at them.
class PageTest : public ScreenFixture {
 protected:
  PageTest() {
    page.Initialize(&process, root, 1, &config, 16, 20);
    page.Client(&client);
  }
  ~PageTest() override { page.Terminate(); }

  Field& Add(int id, int style, int row, int col, int len, std::string value = "", int flags = 0) {
    Field& f = page.Fields().Add(id);
    f.Row(row);
    f.Col(col);
    f.Length(len);
    f.Style(style);
    f.Flags(flags);
    f.Value(value);
    return f;
  }
  // Entry fields 2, 5 and 7 on rows 2, 5 and 7, column 3, and a fixed one.
  void EntryFields257(int style5 = kEntry) {
    // Added out of ID order so that movement by ID shows, and with row equal to ID so that the
    // cursor row names the field.
    Add(7, kEntry, 7, 3, 4);
    Add(1, kFixed, 1, 1, 5, "Title");
    Add(5, style5, 5, 3, 4);
    Add(2, kEntry, 2, 3, 4);
  }
  void Type(std::string_view keys) {
    // Hands over one character per call and drops the result, so a test that needs the answer to
    // the last key calls KeyPress() itself.
    for (char k : keys) page.KeyPress(std::string_view(&k, 1));
  }
  std::pair<int, int> Cursor() { return {Screen().CursorRow(), Screen().CursorCol()}; }

  Page page;
};

TEST_F(PageTest, CreatedWithoutCurrentFieldOrPrompt) {
  EXPECT_EQ(page.ID(), 1);
  EXPECT_EQ(page.CurrentField(), -1);
  EXPECT_EQ(page.PreviousField(), 0);
  EXPECT_FALSE(page.HeyYouActive());
  EXPECT_EQ(page.Rows(), 16);
  EXPECT_EQ(page.Cols(), 20);
}

// From 5 the steps run to 7, wrap to 2, then go back to 7 and 5. Previous is the field just left,
// not the neighbour by ID.
TEST_F(PageTest, MovementFollowsIDsAndRemembersTheFieldLeft) {
  EntryFields257();
  page.CurrentField(5);
  struct Step {
    bool forward;
    int current, previous, row;
  } steps[] = {{true, 7, 5, 7}, {true, 2, 7, 2}, {false, 7, 2, 7}, {false, 5, 7, 5}};
  for (const auto& s : steps) {
    EXPECT_FALSE(s.forward ? page.MoveNextField() : page.MovePreviousField());
    client.Commit();
    EXPECT_EQ(page.CurrentField(), s.current);
    EXPECT_EQ(page.PreviousField(), s.previous);
    EXPECT_EQ(Cursor(), std::make_pair(s.row, 3));
  }
}

TEST_F(PageTest, WritingCurrentField) {
  EntryFields257();
  struct Case {
    int before, write, current, previous;
  } cases[] = {
      {5, 7, 7, 7},     // an entry field: current and previous
      {5, 1, 5, 5},     // a fixed field: current stays
      {5, 9, -1, -1},   // absent: cleared
      {5, -1, -1, 5},   // -1: only the current field
  };
  for (const auto& c : cases) {
    // The first write sets both current and previous to 5, so a previous of 5 after the second
    // write means that write left it alone.
    page.CurrentField(c.before);
    page.CurrentField(c.write);
    EXPECT_EQ(page.CurrentField(), c.current) << c.write;
    EXPECT_EQ(page.PreviousField(), c.previous) << c.write;
  }
  page.CurrentField(2);
  client.Commit();
  EXPECT_EQ(Cursor(), std::make_pair(2, 3));
  EXPECT_TRUE(page.Fields().Item(2).FreshFocus());
}

TEST_F(PageTest, LeavingAChangedTransmitFieldAsksToTransmit) {
  EntryFields257(kEntry | kTransmit);
  page.CurrentField(5);
  // Drawing clears the marks set by Add(); without it field 5 would count as changed and leaving
  // it would ask to transmit.
  page.Display(false);
  EXPECT_FALSE(page.MoveNextField());  // unchanged

  page.CurrentField(5);
  Type("42");
  EXPECT_TRUE(page.MoveNextField());
  EXPECT_EQ(page.CurrentField(), 7);
  Reply r = page.TransmitOnEntry();
  // The reply names field 5, the one just left, although 7 is current by now. Then follows the
  // value: field 5, length 2, text 42.
  EXPECT_EQ(r.Data, "R%5=5242");
  EXPECT_EQ(page.TransmitOnEntry().Data, "R%5");
}

TEST_F(PageTest, FillingATransmitFieldAsksToTransmitWithoutMoving) {
  EntryFields257(kEntry | kTransmit);
  page.CurrentField(5);
  page.Display(false);
  Type("123");
  // The fourth character fills the field. Unlike auto-advance, transmit keeps the current field
  // and answers true.
  EXPECT_TRUE(page.KeyPress("4"));
  EXPECT_EQ(page.CurrentField(), 5);
  EXPECT_EQ(page.TransmitOnEntry().Data, "R%5=541234");
}

TEST_F(PageTest, FillingAnAutoAdvanceFieldMovesOn) {
  Add(3, kEntry, 3, 1, 2, "", kAutoAdvance);
  Add(4, kEntry, 4, 1, 2);
  page.Display(false);
  EXPECT_EQ(page.CurrentField(), 3);
  EXPECT_FALSE(page.KeyPress("1"));
  // The page carries out the advance itself, so filling this field answers false; true asks the
  // caller to transmit.
  EXPECT_FALSE(page.KeyPress("2"));
  EXPECT_EQ(page.CurrentField(), 4);
  client.Commit();
  EXPECT_EQ(Cursor(), std::make_pair(4, 1));
}

TEST_F(PageTest, EnterRepliesWithTheTouchedValuesOnce) {
  Add(3, kEntry, 3, 1, 4);
  page.Display(false);
  Type("12");
  Reply r = page.FunctionKey(0);
  // After RF come the key 0 and the current field 3, then the value: field 3, length 2, text 12.
  // The second reply keeps the first part but has no values left.
  EXPECT_EQ(r.Data, "RF03=3212");
  EXPECT_EQ(r.TraceData, "RF03=3212");
  EXPECT_EQ(page.FunctionKey(0).Data, "RF03");
}

TEST_F(PageTest, FunctionKeyWithoutEntryFieldNamesNoField) {
  Add(1, kFixed, 1, 1, 3, "Qty");
  // With no current field a / takes the place of the field ID; it is the character one below '0',
  // as -1 is below 0. The fixed field is reported because it is still touched from Add().
  EXPECT_EQ(page.FunctionKey(4).Data, "RF4/=13Qty");
}

TEST_F(PageTest, ReplyTraceCopyMasksPasswords) {
  config.Password = "?";
  Add(3, kEntry | 0x08, 3, 1, 4);
  page.Display(false);
  Type("pin");
  Reply r = page.FunctionKey(0);
  EXPECT_EQ(r.Data, "RF03=33pin");
  EXPECT_EQ(r.TraceData, "RF03=33???");
}

TEST_F(PageTest, FailedReplyLosesNothing) {
  Add(3, kEntry, 3, 1, 4);
  // 220 characters are more than the 207 a length character can express, so the reply fails with
  // the 7 typed in field 3 still unsent.
  Add(4, kEntry, 4, 1, 250).Value(std::string(220, 'x'));
  page.CurrentField(3);
  Type("7");
  EXPECT_THROW(page.FunctionKey(0), Error);
  EXPECT_EQ(ReportSources(), (std::vector<std::string>{"GetTouchedValues", "FunctionKey"}));
  EXPECT_TRUE(page.Fields().Item(3).Touched());
  page.Fields().Item(4).Value("y");
  EXPECT_EQ(page.FunctionKey(0).Data, "RF03=317=41y");
}

TEST_F(PageTest, DisplayDrawsCommitsAndPlacesTheCursor) {
  Add(1, kFixed, 1, 1, 5, "Title", 0x20);
  Add(6, kEntry, 3, 7, 4, "AB");
  Add(4, kEntry | 0x10, 2, 7, 4, "9");
  page.Display(false);
  EXPECT_EQ(client.Commits(), 1);
  EXPECT_EQ(Screen().Text(1, 1, 5), "Title");
  EXPECT_TRUE(Screen().Bold(1, 1));
  EXPECT_EQ(Screen().Text(2, 7, 4), "...9");
  EXPECT_EQ(Screen().Text(3, 7, 4), "AB..");
  // No current field: the entry field with the smallest ID, right-justified.
  EXPECT_EQ(page.CurrentField(), 4);
  EXPECT_EQ(page.PreviousField(), 4);
  // Column 7 + 4 - 1 = 10, the last position of the field.
  EXPECT_EQ(Cursor(), std::make_pair(2, 10));
}

TEST_F(PageTest, DisplayAfterTheCurrentFieldWasRemoved) {
  EntryFields257();
  page.CurrentField(7);
  page.Fields().Remove(7);
  page.Display(false);
  EXPECT_EQ(page.CurrentField(), 2);
  EXPECT_EQ(Cursor(), std::make_pair(2, 3));

  page.Fields().RemoveAll();
  Add(1, kFixed, 4, 4, 3, "abc");
  page.Display(false);
  // Without an entry field nothing can become current, and the cursor goes to the top left corner.
  EXPECT_EQ(page.CurrentField(), -1);
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
}

TEST_F(PageTest, DisplayForAnAdvisoryLeavesTheCursorWhereDrawingEnded) {
  Add(2, kEntry, 2, 3, 4);
  Add(8, kFixed, 8, 1, 6, "Note");
  page.Display(true);
  EXPECT_EQ(client.Commits(), 1);
  EXPECT_EQ(page.CurrentField(), -1);
  // Six positions from column 1, in the field drawn last, end at column 7; no field is chosen or
  // focused.
  EXPECT_EQ(Cursor(), std::make_pair(8, 7));
}

TEST_F(PageTest, DisplayRowRedrawsTheRowAndReturnsToTheField) {
  Add(2, kEntry, 2, 3, 4, "ab");
  Add(9, kFixed, 9, 1, 4, "Row9");
  page.Display(false);
  // Wipes row 9 on the terminal alone and moves the cursor there, so DisplayRow() has to restore
  // both.
  Screen().Feed("\x1b[9;1f\x1b[2K");
  page.DisplayRow(9);
  EXPECT_EQ(client.Commits(), 2);
  EXPECT_EQ(Screen().Text(9, 1, 4), "Row9");
  EXPECT_EQ(Cursor(), std::make_pair(2, 3));
}

TEST_F(PageTest, NegativeCurrentFieldIsNoCurrentField) {
  Add(-2, kEntry, 2, 3, 4, "ab");
  page.CurrentField(-2);
  // The ID is stored as written, but typing and cursor placement pass over a negative one.
  EXPECT_EQ(page.CurrentField(), -2);
  EXPECT_FALSE(page.KeyPress("x"));
  EXPECT_EQ(page.Fields().Item(-2).Value(), "ab");
  page.Display(false);
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  page.MoveToCurrentField();
  client.Commit();
  EXPECT_EQ(Cursor(), std::make_pair(1, 1));
  // The movement operations move on from it as from any other ID.
  Add(3, kEntry, 3, 3, 4);
  page.MoveNextField();
  EXPECT_EQ(page.CurrentField(), 3);
}

TEST_F(PageTest, HeyYouFieldsOnTheBottomRow) {
  struct Case {
    int cols;
    bool filler;
  } cases[] = {{20, true}, {13, false}};
  // Prompt 10 plus answer 3 take 13 columns. Of 20 that leaves a filler of 7 from column 14; of 13
  // it leaves none.
  for (const auto& c : cases) {
    Page p;
    p.Initialize(&process, root, 2, &config, 16, c.cols);
    p.Client(&client);
    p.StartHeyYou(3, 10, "Continue? ");
    EXPECT_TRUE(p.HeyYouActive());
    Field& prompt = p.Fields().Item(9999);
    EXPECT_EQ((std::vector<int>{prompt.Row(), prompt.Col(), prompt.Length(), prompt.Flags(), prompt.Style()}),
              (std::vector<int>{16, 1, 10, 0x10, 1}));
    EXPECT_EQ(prompt.Value(), "Continue? ");
    Field& answer = p.Fields().Item(9998);
    EXPECT_EQ((std::vector<int>{answer.Row(), answer.Col(), answer.Length(), answer.Flags(), answer.Style()}),
              (std::vector<int>{16, 11, 3, 0, 3}));
    EXPECT_EQ(p.Fields().Exists(9997), c.filler);
    if (c.filler) {
      Field& filler = p.Fields().Item(9997);
      EXPECT_EQ((std::vector<int>{filler.Row(), filler.Col(), filler.Length(), filler.Style()}),
                (std::vector<int>{16, 14, 7, 1}));
      EXPECT_EQ(filler.Value(), std::string(7, ' '));
    }
    // Starting a prompt only rings; its fields wait for the next Display().
    EXPECT_EQ(client.Pending(), "\x07");
    client.ClearOutputBuffer();
    p.Terminate();
  }
}

// Field 20 lies under the filler in columns 15 to 20, so its text disappears while the prompt is
// up.
TEST_F(PageTest, HeyYouPromptAsTheOperatorSeesItAndAnswers) {
  Add(2, kEntry, 2, 3, 4);
  Add(20, kFixed, 16, 15, 6, "F1=End");
  page.Display(false);
  page.StartHeyYou(3, 10, "Continue? ");
  page.Display(false);
  EXPECT_EQ(Screen().Bells(), 1);
  EXPECT_EQ(Screen().Text(16, 1, 20), "Continue? ...       ");
  EXPECT_TRUE(Screen().Blink(16, 1));
  EXPECT_FALSE(Screen().Blink(16, 11));
  EXPECT_EQ(Cursor(), std::make_pair(16, 11));

  // Movement keeps the cursor in the answer; a full answer does not move on.
  EXPECT_FALSE(page.MoveNextField());
  EXPECT_FALSE(page.MovePreviousField());
  page.MoveFirstField();
  EXPECT_EQ(page.CurrentField(), 2);
  Type("YES");
  EXPECT_FALSE(page.KeyPress("!"));
  EXPECT_EQ(page.CurrentField(), 2);

  // Function key 5 is swallowed during the prompt: the reply is empty and the prompt stays.
  EXPECT_TRUE(page.FunctionKey(5).Empty());
  EXPECT_TRUE(page.HeyYouActive());

  Reply r = page.FunctionKey(0);
  EXPECT_EQ(r.Data, "R?3YES");
  EXPECT_EQ(r.TraceData, "R?3YES");
  EXPECT_FALSE(page.HeyYouActive());
  EXPECT_FALSE(page.Fields().Exists(9997));
  EXPECT_FALSE(page.Fields().Exists(9998));
  EXPECT_FALSE(page.Fields().Exists(9999));
  // Answering removes the prompt fields and touches what they covered on the bottom row, so the
  // next Display() brings F1=End back; field 2 on another row needs no redraw.
  EXPECT_TRUE(page.Fields().Item(20).Touched());
  EXPECT_FALSE(page.Fields().Item(2).Touched());

  page.Display(false);
  EXPECT_EQ(Screen().Text(16, 1, 20), std::string(14, ' ') + "F1=End");
  EXPECT_EQ(Cursor(), std::make_pair(2, 3));
}

TEST_F(PageTest, SecondHeyYouFailsAndKeepsThePrompt) {
  page.StartHeyYou(2, 4, "Ok? ");
  // Set before the second prompt is tried, so the reply R?1Y shows that the failed call left the
  // answer alone.
  page.Fields().Item(9998).Value("Y");
  EXPECT_THROW(page.StartHeyYou(3, 5, "Sure?"), Error);
  EXPECT_EQ(ReportSources(), std::vector<std::string>{"StartHeyYou"});
  EXPECT_EQ(page.Fields().Item(9999).Value(), "Ok? ");
  EXPECT_EQ(page.FunctionKey(0).Data, "R?1Y");
}

TEST_F(PageTest, DisplayRowInHeyYouReturnsToTheAnswer) {
  Add(2, kEntry, 2, 3, 4);
  page.StartHeyYou(3, 4, "Qty?");
  page.Display(false);
  page.DisplayRow(2);
  EXPECT_EQ(Cursor(), std::make_pair(16, 5));
}

}  // namespace
}  // namespace quillmark::testing
