// A field as the operator sees it: drawing, focus, local editing and the
// automatic-action result of a key.

#include "screen/Field.h"

#include <gtest/gtest.h>

#include "screen/Fields.h"
#include "screen/ScreenFixture.h"

namespace quillmark::testing {
namespace {

// Byte 8 is the key a field takes as delete. Byte 0x7f is refused with a bell instead.
const std::string kDelete = "\x08";

// Checks both the bytes a field sends and what they leave on the terminal model. Key() returns the
// bytes of one key alone only because Shown() and Focused() commit what they drew beforehand.
class FieldTest : public ScreenFixture {
 protected:
  FieldTest() {
    fields.Initialize(&process, root, &config);
    fields.Client(&client);
  }

  // Leaves the field undrawn, with its touched mark set. Fields share row 3, column 5 unless told
  // otherwise, so successive ones land on the same cells.
  Field& Make(int style, int len, std::string value = "", int flags = 0, int row = 3, int col = 5) {
    Field& f = fields.Add(nextID++);
    f.Row(row);
    f.Col(col);
    f.Length(len);
    f.Style(style);
    f.Flags(flags);
    f.Value(value);
    return f;
  }
  // Drawn and committed, as a page would leave it before the operator types.
  Field& Shown(int style, int len, std::string value = "", int flags = 0) {
    Field& f = Make(style, len, std::move(value), flags);
    f.Display();
    client.Commit();
    return f;
  }
  Field& Focused(int style, int len, std::string value = "", int flags = 0) {
    Field& f = Shown(style, len, std::move(value), flags);
    // Focus makes the field fresh: the next accepted key replaces the value instead of adding to
    // it.
    f.SetFocus();
    client.Commit();
    return f;
  }
  // Bytes one key sends.
  std::string Key(Field& f, std::string_view key, bool* result = nullptr) {
    bool r = f.KeyPress(key);
    if (result) *result = r;
    return client.Flush();
  }
  std::string Cells(int len) { return Screen().Text(3, 5, len); }

  Fields fields;
  // Not reused, because Add() throws for an ID already in the collection. The drawing failure test
  // relies on the first field being number 1.
  int nextID = 1;
};

// The two lowest bits decide: 0x43 & 3 is 3, an entry field, while 0x41 & 3 is 1 and 0x42 & 3 is
// 2, which are not.
TEST_F(FieldTest, EntryFieldOnlyWhenBothLowBitsAreSet) {
  struct Case {
    int style;
    bool entry;
  } cases[] = {{0x43, true}, {0x41, false}, {0x42, false}, {0x03, true}, {0x07, true}, {0x00, false}};
  for (const auto& c : cases) {
    Field& f = Make(c.style, 3, "AB");
    EXPECT_EQ(f.IsEntryField(), c.entry) << c.style;
  }
}

// Entry fields fill up with dots, fixed fields with blanks. A value that is too long keeps its
// start even when right-justified: ABCDEFG in 4 positions shows ABCD. Flags 0x30 give reverse, not
// bold and blink together.
TEST_F(FieldTest, DisplayDrawsTextFillAndVideoAttribute) {
  struct Case {
    int style, flags, len;
    std::string value, shown;
    bool bold, blink, reverse;
  } cases[] = {
      {kEntry, 0x00, 5, "AB", "AB...", false, false, false},
      {kEntry, 0x10, 5, "AB", "AB...", false, true, false},
      {kEntry, 0x20, 5, "AB", "AB...", true, false, false},
      {kEntry, 0x30, 5, "AB", "AB...", false, false, true},
      {kEntry | kRight, 0x20, 5, "AB", "...AB", true, false, false},
      {kEntry | kPassword, 0, 5, "AB", "**...", false, false, false},
      {kEntry | kPassword | kRight, 0, 5, "ABC", "..***", false, false, false},
      {kEntry, 0, 4, "ABCDEFG", "ABCD", false, false, false},
      {kEntry | kRight, 0, 4, "ABCDEFG", "ABCD", false, false, false},
      {kFixed, 0x30, 5, "AB", "AB   ", false, false, true},
      {kFixed | kPassword, 0, 5, "AB", "AB   ", false, false, false},
      {kFixed, 0, 3, "ABCDE", "ABC", false, false, false},
  };
  config.Password = "#";  // a redraw masks with "*" whatever the setting
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " style " + std::to_string(c.style) + " flags " + std::to_string(c.flags));
    Screen().Feed("\x1b[0m\x1b[2J");
    Field& f = Make(c.style, c.len, c.value, c.flags);
    f.Display();
    client.Commit();
    // Reads one column more on each side, to show that drawing stays within the field.
    EXPECT_EQ(Screen().Text(3, 4, c.len + 2), " " + c.shown + " ");
    for (int col = 5; col < 5 + c.len; ++col) {
      EXPECT_EQ(Screen().Bold(3, col), c.bold);
      EXPECT_EQ(Screen().Blink(3, col), c.blink);
      EXPECT_EQ(Screen().Reverse(3, col), c.reverse);
    }
    EXPECT_FALSE(f.Touched());
    // The erase bytes stay pending and go out ahead of the next case's drawing, so they cannot
    // blank it.
    fields.Remove(f.ID());
  }
}

// Display() sends bytes only for a touched field. A hidden one sends nothing even when touched,
// yet still loses its mark.
TEST_F(FieldTest, DisplayOfUntouchedOrHiddenFieldSendsNothingAndClearsTouched) {
  Field& shown = Shown(kEntry, 3, "AB");
  shown.Display();
  EXPECT_EQ(client.Pending(), "");

  Field& hidden = Make(kEntry, 3, "AB", kHidden);
  EXPECT_TRUE(hidden.Touched());
  hidden.Display();
  hidden.EraseField();
  EXPECT_EQ(client.Pending(), "");
  EXPECT_FALSE(hidden.Touched());
}

TEST_F(FieldTest, EraseFieldBlanksOnlyItsPositions) {
  Screen().Feed("\x1b[3;1fxxxxxxxxxxxx");
  Field& f = Shown(kEntry, 3, "AB");
  f.EraseField();
  // The sequence blanks three cells from the cursor on, columns 5 to 7, so the x on either side
  // stays.
  EXPECT_EQ(client.Flush(), Cup(3, 5) + "\x1b[3X");
  EXPECT_EQ(Screen().Text(3, 1, 10), "xxxx   xxx");
  EXPECT_EQ(f.Value(), "AB");
  EXPECT_FALSE(f.Touched());
}

// The attribute goes out with the move, so later echoes need only the character. The cursor goes
// to column 5 when left-justified, although AB stands there, and to 5 + 4 - 1 = 8 when
// right-justified.
TEST_F(FieldTest, SetFocusPutsCursorOnFirstOrLastPositionWithoutRedraw) {
  Field& left = Shown(kEntry, 4, "AB", 0x20);
  left.SetFocus();
  EXPECT_EQ(client.Flush(), std::string(kNormal) + "\x1b[1m" + Cup(3, 5));
  EXPECT_TRUE(left.FreshFocus());
  EXPECT_EQ(Screen().CursorCol(), 5);

  Field& right = Shown(kEntry | kRight, 4, "AB");
  right.SetFocus();
  EXPECT_EQ(client.Flush(), std::string(kNormal) + Cup(3, 8));
  EXPECT_EQ(Screen().CursorRow(), 3);
  EXPECT_EQ(Screen().CursorCol(), 8);
}

TEST_F(FieldTest, FirstKeyAfterFocusReplacesTheValue) {
  Field& f = Focused(kEntry, 5, "ABC", 0x30);
  // Fill overwrites the old value, then the cursor returns to column 5 for the echo. No attribute
  // is sent, since focus has already set it.
  EXPECT_EQ(Key(f, "X"), "....." + Cup(3, 5) + "X");
  EXPECT_EQ(Cells(5), "X....");
  EXPECT_TRUE(Screen().Reverse(3, 5));  // echoed in the field's attribute
  EXPECT_EQ(Screen().CursorCol(), 6);
  EXPECT_EQ(f.Value(), "X");
  EXPECT_FALSE(f.FreshFocus());
  EXPECT_TRUE(f.Touched());
}

// The fresh start empties the value before the length is checked; the other way round, ABC would
// fill the 3 positions and Z would be refused.
TEST_F(FieldTest, FirstKeyEmptiesAFullFieldAndIsAccepted) {
  Field& f = Focused(kEntry, 3, "ABC");
  bool result = true;
  Key(f, "Z", &result);
  EXPECT_FALSE(result);
  EXPECT_EQ(f.Value(), "Z");
  EXPECT_EQ(Cells(3), "Z..");
}

// An empty field needs no blanking on its first key. Without the final move the third echo would
// leave the cursor at column 8; the last position is 5 + 3 - 1 = 7.
TEST_F(FieldTest, LeftJustifiedKeysEchoOnlyTheCharacter) {
  Field& f = Focused(kEntry, 3, "");
  EXPECT_EQ(Key(f, "1"), "1");
  EXPECT_EQ(Key(f, "2"), "2");
  // The key that fills the field keeps the cursor on the last position.
  EXPECT_EQ(Key(f, "3"), "3" + Cup(3, 7));
  EXPECT_EQ(Cells(3), "123");
  EXPECT_EQ(Screen().CursorCol(), 7);
  EXPECT_EQ(f.Value(), "123");
}

// Each key shifts the text, so the whole field is drawn again. Four characters from column 5 end
// at column 9, and one step back gives 8.
TEST_F(FieldTest, RightJustifiedKeysRedrawTheField) {
  Field& f = Focused(kEntry | kRight, 4, "");
  EXPECT_EQ(Key(f, "1"), Cup(3, 5) + "...1" + Back(1));
  EXPECT_EQ(Key(f, "2"), Cup(3, 5) + "..12" + Back(1));
  EXPECT_EQ(Cells(4), "..12");
  EXPECT_EQ(Screen().CursorCol(), 8);
  EXPECT_EQ(Key(f, kDelete), Cup(3, 5) + "...1" + Back(1));
  EXPECT_EQ(Cells(4), "...1");
  EXPECT_EQ(Screen().CursorCol(), 8);
  EXPECT_EQ(f.Value(), "1");
}

TEST_F(FieldTest, FirstKeyInRightJustifiedFieldBlanksItFromTheStart) {
  Field& f = Focused(kEntry | kRight, 4, "99");
  // Two passes: the old 99 is blanked to four dots, then 7 is drawn like any right-justified key,
  // so the field is positioned twice.
  EXPECT_EQ(Key(f, "7"), Cup(3, 5) + "...." + Back(1) + Cup(3, 5) + "...7" + Back(1));
  EXPECT_EQ(Cells(4), "...7");
  EXPECT_EQ(f.Value(), "7");
}

TEST_F(FieldTest, KeyIntoAFullFieldRingsAndChangesNothing) {
  Field& f = Focused(kEntry, 2, "");
  Key(f, "A");
  Key(f, "B");
  f.Touched(false);
  bool result = true;
  EXPECT_EQ(Key(f, "C", &result), "\x07");
  EXPECT_FALSE(result);
  EXPECT_EQ(f.Value(), "AB");
  EXPECT_FALSE(f.Touched());
  EXPECT_EQ(Screen().Bells(), 1);
}

TEST_F(FieldTest, ValueLongerThanFieldRingsWithCursorPastTheField) {
  Field& f = Shown(kEntry, 4, "ABCDEFG");  // not focused: no fresh start
  EXPECT_EQ(Key(f, "X"), Cup(3, 10) + "\x07");
  EXPECT_EQ(f.Value(), "ABCDEFG");
  EXPECT_EQ(Cells(4), "ABCD");
}

// The key is checked before the old value is dropped, so the next good key still replaces: 12
// becomes 5, not 125. A key of several characters is refused whole, even when it begins with
// digits.
TEST_F(FieldTest, RejectedKeysRingBeforeTheFreshStartAndKeepIt) {
  struct Case {
    int style;
    std::string key;
  } cases[] = {{kEntry, "\x01"}, {kEntry, "\x7f"}, {kEntry, "\xe9"}, {kEntry | kNumeric, "A"},
               {kEntry | kNumeric, " "}, {kEntry | kNumeric, "12x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Field& f = Focused(c.style, 4, "12");
    EXPECT_EQ(Key(f, c.key), "\x07");
    EXPECT_EQ(f.Value(), "12");
    EXPECT_TRUE(f.FreshFocus());
    Key(f, "5");
    EXPECT_EQ(f.Value(), "5");
  }
}

TEST_F(FieldTest, NumericFieldAcceptsDigitsAndFourSigns) {
  for (std::string key : {"0", "5", "9", ".", ",", "-", "+"}) {
    Field& f = Focused(kEntry | kNumeric, 2, "");
    Key(f, key);
    EXPECT_EQ(f.Value(), key);
  }
}

TEST_F(FieldTest, UpperCaseFoldsOrdinaryFieldsOnly) {
  config.UpperCase = true;
  Field& f = Focused(kEntry, 3, "");
  EXPECT_EQ(Key(f, "a"), "A");
  EXPECT_EQ(f.Value(), "A");
  EXPECT_EQ(Screen().Cell(3, 5), 'A');

  Field& numeric = Focused(kEntry | kNumeric, 3, "");
  EXPECT_EQ(Key(numeric, "a"), "\x07");
  EXPECT_EQ(numeric.Value(), "");
}

TEST_F(FieldTest, PasswordEchoesTheSettingAndRedrawsStars) {
  config.Password = "#";
  Field& f = Focused(kEntry | kPassword, 4, "");
  EXPECT_EQ(Key(f, "s"), "#");
  EXPECT_EQ(Key(f, "e"), "#");
  EXPECT_EQ(Cells(4), "##..");
  EXPECT_EQ(f.Value(), "se");
  // This draws only because typing left the field touched.
  f.Display();
  client.Commit();
  EXPECT_EQ(Cells(4), "**..");

  Field& right = Focused(kEntry | kPassword | kRight, 4, "");
  EXPECT_EQ(Key(right, "s"), Cup(3, 5) + "...#" + Back(1));
}

// The fields are shown but not focused, so Z is added: AB plus Z fills 3 positions, A plus Z does
// not. Filling without auto-advance or transmit still gives false.
TEST_F(FieldTest, KeyResultAsksForTheAutomaticActionOnlyWhenTheKeyFills) {
  struct Case {
    int style, flags, len;
    std::string value;
    bool result;
  } cases[] = {
      {kEntry, kAutoAdvance, 1, "", true},        {kEntry, 0, 1, "", false},
      {kEntry | kTransmit, 0, 3, "AB", true},     {kEntry | kTransmit, 0, 3, "A", false},
      {kEntry | kRight, kAutoAdvance, 2, "1", true}, {kEntry, kAutoAdvance, 3, "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " '" + c.value + "'");
    Field& f = Shown(c.style, c.len, c.value);
    f.Flags(c.flags);
    bool result = !c.result;
    Key(f, "Z", &result);
    EXPECT_EQ(result, c.result);
  }
}

// After AB the cursor is at column 7. One step back reaches B at 6, the fill covers it and moves
// on to 7, and the second step returns to 6.
TEST_F(FieldTest, DeleteRemovesTheLastCharacterWithTwoMovesAtMost) {
  Field& f = Focused(kEntry, 5, "");
  Key(f, "A");
  Key(f, "B");
  EXPECT_EQ(Key(f, kDelete), Back(1) + "." + Back(1));
  EXPECT_EQ(Cells(5), "A....");
  EXPECT_EQ(Screen().CursorCol(), 6);
  EXPECT_EQ(f.Value(), "A");
  EXPECT_EQ(Key(f, "C"), "C");
  EXPECT_EQ(Cells(5), "AC...");
}

// In a full field the cursor already rests on the last character, so there is no step back before
// the fill; with one, B would be wiped instead of C.
TEST_F(FieldTest, DeleteInAFullFieldClearsTheLastPosition) {
  Field& f = Focused(kEntry, 3, "");
  for (auto k : {"A", "B", "C"}) Key(f, k);
  EXPECT_EQ(Key(f, kDelete), "." + Back(1));
  EXPECT_EQ(Cells(3), "AB.");
  EXPECT_EQ(Screen().CursorCol(), 7);
  EXPECT_EQ(Key(f, "D"), "D" + Cup(3, 7));
  EXPECT_EQ(Cells(3), "ABD");
}

TEST_F(FieldTest, DeleteOnAnEmptyValueDoesNothing) {
  Field& f = Focused(kEntry, 3, "");
  EXPECT_EQ(Key(f, kDelete), "");
  EXPECT_TRUE(f.FreshFocus());
  EXPECT_EQ(Screen().Bells(), 0);
}

// On a fresh field delete drops the whole value. The field is drawn empty and then focused again,
// so attribute and move appear twice.
TEST_F(FieldTest, DeleteAsFirstKeyEmptiesTheFieldAndStaysFresh) {
  Field& f = Focused(kEntry, 4, "ABC", 0x20);
  EXPECT_EQ(Key(f, kDelete), Cup(3, 5) + kNormal + "\x1b[1m" + "...." + kNormal + "\x1b[1m" + Cup(3, 5));
  EXPECT_EQ(Cells(4), "....");
  EXPECT_TRUE(Screen().Bold(3, 5));
  EXPECT_EQ(f.Value(), "");
  EXPECT_TRUE(f.Touched());  // the emptied value is reported
  EXPECT_TRUE(f.FreshFocus());
  Key(f, "Q");
  EXPECT_EQ(Cells(4), "Q...");
  EXPECT_EQ(f.Value(), "Q");
}

// A right-justified value longer than the field is shown cut to the
// field's length, the same as a redraw shows it.
TEST_F(FieldTest, DeleteInRightJustifiedOverlongValueDrawsAsTheRedraw) {
  for (int style : {kEntry | kRight, kEntry | kRight | kPassword}) {
    SCOPED_TRACE(style);
    Screen().Feed("\x1b[2J");
    Field& f = Shown(style, 4, "ABCDEFG");
    // Six characters are left for four positions, so the start ABCD shows both before and after
    // the delete.
    EXPECT_EQ(Key(f, kDelete), Cup(3, 5) + (style & kPassword ? "****" : "ABCD") + Back(1));
    EXPECT_EQ(f.Value(), "ABCDEF");
    EXPECT_EQ(Screen().CursorCol(), 8);
    const std::string afterDelete = Cells(6);
    f.Display();
    client.Commit();
    EXPECT_EQ(Cells(6), afterDelete);
    // Down to the field's length and below, it still matches the redraw.
    Key(f, kDelete);
    Key(f, kDelete);
    Key(f, kDelete);
    EXPECT_EQ(f.Value(), "ABC");
    EXPECT_EQ(Cells(4), style & kPassword ? ".***" : ".ABC");
    fields.Remove(f.ID());
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FieldTest, FixedFieldTracesItsValueAtLevelThree) {
  Make(kFixed, 6, "Qty").Display();
  EXPECT_EQ(sink->Count("UpdateFixedField", "Value = 'Qty' Length = '6'"), 1);
  process.SetLevel(2);
  Make(kFixed, 6, "Bin").Display();
  EXPECT_EQ(sink->Count("UpdateFixedField"), 1);
}

TEST_F(FieldTest, DrawingFailureIsReportedAtEveryLevelAndLeavesTouched) {
  Field& f = Make(kEntry, -1, "AB");
  EXPECT_THROW(f.Display(), Error);
  EXPECT_TRUE(f.Touched());
  // The innermost method reports first, and each caller adds its own report while the error passes
  // through.
  EXPECT_EQ(ReportSources(), (std::vector<std::string>{"EntryFieldText", "UpdateEntryField", "Display"}));
  EXPECT_EQ(Reports().back(), "Display: 100 (5) field 1 has the negative length -1");
}

TEST_F(FieldTest, KeyWithoutClientFailsUnderKeyPress) {
  Field& f = Make(kEntry, 3);
  f.Client(nullptr);
  EXPECT_THROW(f.KeyPress("A"), Error);
  EXPECT_EQ(ReportSources(), std::vector<std::string>{"KeyPress"});
}

// One text rule for every way a field is drawn: the redraw passes "*" for
// password characters, typing the echo, the console what the terminal
// shows now.
TEST_F(FieldTest, ShownTextFillsCutsJustifiesAndMasks) {
  // Fill comes from the Entry setting, but the password character comes from the caller: cases
  // passing * get stars although Password is set.
  config.Entry = "_";
  config.Password = "#!";
  struct Case {
    int style;
    int len;
    std::string value;
    char password;
    std::string shown;
  };
  const Case cases[] = {
      {kEntry, 4, "ab", '*', "ab__"},
      {kEntry | kRight, 4, "ab", '*', "__ab"},
      {kEntry | kPassword, 4, "ab", '*', "**__"},
      {kEntry | kPassword, 4, "ab", '#', "##__"},
      {kEntry | kPassword | kRight, 4, "ab", '#', "__##"},
      {kEntry, 3, "abcdef", '*', "abc"},
      {kEntry | kRight | kPassword, 3, "abcdef", '*', "***"},
      {kEntry, 2, "", '*', "__"},
      {kFixed, 5, "ab", '*', "ab   "},
      {kFixed | kPassword, 5, "ab", '*', "ab   "},
      {kFixed, 2, "abc", '*', "ab"},
  };
  for (const Case& c : cases) {
    Field& f = Make(c.style, c.len, c.value);
    EXPECT_EQ(f.ShownText(c.password), c.shown) << c.style << " " << c.value;
  }
}

// The console draws a field afresh from these rules: after every key, what
// it draws matches what the typing left on the terminal, cursor included.
TEST_F(FieldTest, DrawnAfreshMatchesWhatTypingLeft) {
  config.Password = "#";
  for (int style : {kEntry, kEntry | kRight, kEntry | kPassword, kEntry | kPassword | kRight}) {
    Field& f = Focused(style, 4, "xy");
    // From the focused xy the value runs a, ab, a, ac, acd, acde; then the full field refuses f,
    // and two deletes give acd and ac. This covers the fresh start and the way into and out of a
    // full field.
    for (std::string_view key : {"a", "b", "\x08", "c", "d", "e", "f", "\x08", "\x08"}) {
      f.KeyPress(key);
      client.Commit();
      // A new client for each key starts with nothing drawn, so cells and cursor must come from
      // DrawOn() and FocusOn(), not from earlier typing.
      ScreenClient fresh;
      f.DrawOn(fresh);
      f.FocusOn(fresh);
      fresh.Commit();
      EXPECT_EQ(fresh.Screen().Text(3, 5, 4), Cells(4)) << style << " after " << key;
      EXPECT_EQ(fresh.Screen().CursorCol(), Screen().CursorCol()) << style << " after " << key;
      EXPECT_EQ(f.FocusCol(), Screen().CursorCol()) << style << " after " << key;
    }
    fields.Remove(f.ID());
    client.Commit();
  }
}

}  // namespace
}  // namespace quillmark::testing
