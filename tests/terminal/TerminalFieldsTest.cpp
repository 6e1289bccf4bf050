// Field definition commands: fixed and entry fields with the screen check,
// values, attributes, removal and the current field.

#include <gtest/gtest.h>

#include "screen/Pages.h"
#include "support/HostPeer.h"

namespace quillmark::testing {
namespace {

using Strings = std::vector<std::string>;

// The digit character of a number.
char D(int n) { return static_cast<char>('0' + n); }

// Helpers that build one-character-per-number field commands, so a test can give 1-based positions
// and compare them directly with Row() and Col(). Tests join the built commands behind a leading
// "H", run them as one host string, then compare the field model, the emulated screen and the
// trace lines.
class FieldsOnPage0 : public TerminalFixture {
 protected:
  // Looks the page up on each call instead of keeping a reference, so it stays usable after a test
  // calls Build again.
  Fields& Page0() { return term->Pages().Item(0).Fields(); }
  Page& Page0Page() { return term->Pages().Item(0); }
  // "f" at a 1-based row and column.
  static std::string Fixed(int id, int row, int col, std::string_view text, int length = -1) {
    // Positions go out 0-based, each as one character counted up from '0', also past 9: column 31
    // is sent as '0' + 30, which is 'N'. A negative length means the size of the text; an explicit
    // one lets a test send a length that differs from it.
    return std::string("f") + D(id) + D(row - 1) + D(col - 1) + D(length < 0 ? static_cast<int>(text.size()) : length) +
           std::string(text);
  }
  // An entry field at a 1-based row and column, style 'C' and flags '0'.
  static std::string Entry(int id, int row, int col, int size, char style = 'C', char flags = '0') {
    // Style and flags are sent as raw characters and the size comes last: Entry(4, 3, 36, 6) gives
    // "i42SC06", where 'S' is '0' + 35.
    return std::string("i") + D(id) + D(row - 1) + D(col - 1) + style + flags + D(size);
  }
};

TEST_F(FieldsOnPage0, FixedFieldIsPlacedWithItsText) {
  // The command sent is "f3144Name": field 3, row digit 1, column digit 4, length 4.
  ASSERT_TRUE(Run("H" + Fixed(3, 2, 5, "Name")));
  Field& f = Page0().Item(3);
  // A fixed field gets the plain numbers 1 and 0 here, while an entry field keeps the codes of the
  // characters sent, such as 67 for 'C'.
  EXPECT_EQ(f.Style(), 1);
  EXPECT_EQ(f.Flags(), 0);
  EXPECT_EQ(f.Row(), 2);
  EXPECT_EQ(f.Col(), 5);
  EXPECT_EQ(f.Length(), 4);
  EXPECT_EQ(f.Value(), "Name");
  EXPECT_EQ(Screen().Text(2, 5, 4), "Name");
  EXPECT_EQ(Lines('2', "CmdFixedField"), Strings{"Field: 3 Row: 2 Col: 5 Size: 4 Value: Name"});
}

// A field that would pass column 40 is cut to 40 minus its start column, so it ends in column 39
// and not in the last one. From column 31, ten characters fit exactly (31 + 10 - 1 = 40), but
// eleven are cut to 40 - 31 = 9. From column 40 the cut leaves 0, and no field is created.
TEST_F(FieldsOnPage0, ScreenCheckOfFixedFields) {
  struct Case {
    int row, col, length;
    bool created;
    int placedLength;
    const char* truncation;  // nullptr: no truncation line
  } cases[] = {
      {1, 31, 10, true, 10, nullptr},                       // ends in the last column
      {1, 31, 11, true, 9, "Truncating from: 11 to: 9"},    // one longer: ends one before
      {1, 40, 1, true, 1, nullptr},                         // one character in the last column
      {1, 40, 2, false, 0, "Truncating from: 2 to: 0"},     // cut to nothing
      {16, 1, 3, true, 3, nullptr},                         // the bottom row
      {17, 1, 3, false, 0, nullptr},                        // below the screen
      {1, 41, 1, false, 0, nullptr},                        // right of the screen
      {1, 1, 0, false, 0, nullptr},                         // empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.row << "," << c.col << " length " << c.length);
    // A new session for each case keeps the fields and trace lines of the previous case out of the
    // exact counts below.
    Build(kID);
    const std::string text(static_cast<size_t>(c.length), 'v');
    ASSERT_TRUE(Run("H" + Fixed(1, c.row, c.col, text)));
    ASSERT_EQ(Page0().Exists(1), c.created);
    if (c.created) {
      EXPECT_EQ(Page0().Item(1).Length(), c.placedLength);
      // Only the length is cut: with eleven characters sent from column 31, Value() still holds
      // eleven while the screen shows nine.
      EXPECT_EQ(Page0().Item(1).Value(), text);  // kept whole
      EXPECT_EQ(Screen().Text(c.row, c.col, c.placedLength), text.substr(0, c.placedLength));
    }
    const Strings lines = Lines('2', "CmdFixedField");
    // The command's own line comes first and the truncation line second. A field rejected for its
    // position or for being empty logs no reason, so it has one line like a field that fits.
    ASSERT_EQ(lines.size(), c.truncation ? 2u : 1u);
    if (c.truncation) {
      EXPECT_EQ(lines[1], c.truncation);
    }
    EXPECT_FALSE(term->KeyboardLocked());
  }
}

// Entry fields follow the same arithmetic as fixed ones: from column 36 a size of 5 ends in column
// 40, a size of 6 is cut to 40 - 36 = 4, and a size of 2 from column 40 is cut to nothing.
TEST_F(FieldsOnPage0, ScreenCheckOfEntryFields) {
  struct Case {
    int row, col, size;
    bool created;
    int placedLength;
  } cases[] = {
      {3, 36, 5, true, 5}, {3, 36, 6, true, 4}, {3, 40, 2, false, 0},
      {17, 1, 2, false, 0}, {1, 41, 1, false, 0}, {1, 1, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.row << "," << c.col << " size " << c.size);
    Build(kID);
    ASSERT_TRUE(Run("H" + Entry(4, c.row, c.col, c.size)));
    ASSERT_EQ(Page0().Exists(4), c.created);
    if (c.created) {
      EXPECT_EQ(Page0().Item(4).Length(), c.placedLength);
    }
  }
  Build(kID);
  ASSERT_TRUE(Run("H" + Entry(4, 3, 36, 6)));
  // The first line shows the size as requested, before the cut, and gives style and flags as the
  // decimal codes of 'C' and '0'.
  EXPECT_EQ(Lines('2', "CmdInitField"),
            (Strings{"Field: 4 Row: 3 Col: 36 Style: 67 Flags: 48 Size: 6", "Truncating from: 6 to: 4"}));
}

TEST_F(FieldsOnPage0, NoClippingPlacesFieldsAsRequested) {
  Build(20);
  ASSERT_TRUE(term->NoClipping());
  // With clipping each of these would be changed or refused: row 17 is below the screen, column 41
  // is right of it, and six characters from column 38 would be cut to two.
  ASSERT_TRUE(Run("H" + Fixed(1, 17, 1, "low") + Fixed(2, 1, 38, "longer") + Entry(3, 1, 41, 4)));
  EXPECT_EQ(Page0().Item(1).Row(), 17);
  EXPECT_EQ(Page0().Item(2).Length(), 6);
  EXPECT_EQ(Page0().Item(3).Col(), 41);
  EXPECT_EQ(Page0().Item(3).Length(), 4);
  // One line for each of the two "f" commands, which leaves no room for a truncation line.
  EXPECT_TRUE(Lines('2', "CmdFixedField").size() == 2u);
}

// A host filling every page with the longest fields NoClipping allows is
// held to the session's bound; a field it already has can still change.
TEST_F(FieldsOnPage0, ASessionHoldsAtMostItsBoundOfFields) {
  Build(20);
  ASSERT_TRUE(term->NoClipping());
  const std::string wide(200, 'x');
  for (int page = 0; page < 12; ++page) {
    std::string commands = std::string("Hs") + D(page);
    for (int id = 0; id < 200; ++id) commands += (id % 2 ? Fixed(id, 1, 1, wide) : Entry(id, 2, 1, 200));
    ASSERT_TRUE(Run(commands));
  }
  int32_t held = 0;
  term->Pages().ForEach([&](Page& page) { held += page.Fields().Count(); });
  EXPECT_EQ(held, Terminal::kMaxFieldsHeld);
  const Strings refused = Lines('1', "CmdFixedField");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.front(), "Field: 49 refused: the session holds 2048 fields, the most it may hold");
  EXPECT_FALSE(Lines('1', "CmdInitField").empty());
  ASSERT_TRUE(Run("Hs0" + Fixed(1, 3, 1, "changed")));
  EXPECT_EQ(Page0().Item(1).Value(), "changed");
  EXPECT_EQ(Page0().Item(1).Row(), 3);
}

TEST_F(FieldsOnPage0, FixedFieldReplacesAnExistingOne) {
  ASSERT_TRUE(Run("H" + Fixed(1, 2, 3, "old")));
  sink->Clear();
  ASSERT_TRUE(Run("H" + Fixed(1, 5, 6, "new")));
  // The new field is traced before the removal of the old one, and the removal line gives the old
  // position, not the new one.
  EXPECT_EQ(Lines('2', "CmdFixedField"),
            (Strings{"Field: 1 Row: 5 Col: 6 Size: 3 Value: new", "Removing Existing field At Row: 2 and Col: 3"}));
  EXPECT_EQ(Screen().Text(2, 3, 3), "   ");
  EXPECT_EQ(Screen().Text(5, 6, 3), "new");
  EXPECT_EQ(Page0().Count(), 1);
}

// The old field is removed whether or not the new one passes the screen check. The three commands
// fail it in different ways: no text, two characters from column 40 cut to nothing, and a row
// below the screen.
TEST_F(FieldsOnPage0, FixedFieldThatIsNotPlacedStillRemovesTheOldOne) {
  for (const std::string& again : {Fixed(1, 1, 1, ""), Fixed(1, 1, 40, "xy"), Fixed(1, 17, 1, "xy")}) {
    SCOPED_TRACE(again);
    Build(kID);
    ASSERT_TRUE(Run("H" + Fixed(1, 2, 3, "old")));
    ASSERT_TRUE(Run("H" + again));
    EXPECT_FALSE(Page0().Exists(1));
    EXPECT_EQ(Screen().Text(2, 3, 3), "   ");
  }
}

// Unlike an empty fixed field, an entry field of size zero does not remove the field that already
// has its number: position and length stay as they were.
TEST_F(FieldsOnPage0, EntryFieldOfSizeZeroLeavesTheOldOne) {
  ASSERT_TRUE(Run("H" + Entry(2, 3, 1, 4)));
  sink->Clear();
  ASSERT_TRUE(Run("H" + Entry(2, 5, 1, 0) + "i2401C0/"));
  ASSERT_TRUE(Page0().Exists(2));
  EXPECT_EQ(Page0().Item(2).Row(), 3);
  EXPECT_EQ(Page0().Item(2).Length(), 4);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FieldsOnPage0, EntryFieldReplacesAnExistingOneWithoutATraceLine) {
  ASSERT_TRUE(Run("H" + Fixed(2, 3, 1, "abc")));
  sink->Clear();
  ASSERT_TRUE(Run("H" + Entry(2, 5, 2, 3)));
  // Replacing with "i" logs its own line only; the "Removing Existing field" line belongs to the
  // trace of the fixed field command.
  EXPECT_EQ(Lines('2', "CmdInitField").size(), 1u);
  EXPECT_EQ(Page0().Item(2).Row(), 5);
  EXPECT_EQ(Page0().Item(2).Value(), "");
  EXPECT_EQ(Screen().Text(3, 1, 3), "   ");
  // Unfilled positions of an entry field are drawn as dots, so the dots show that the new field
  // has been drawn empty.
  EXPECT_EQ(Screen().Text(5, 2, 3), "...");
}

TEST_F(FieldsOnPage0, StyleAndFlagsAreCharacterCodes) {
  ASSERT_TRUE(Run("H" + Entry(1, 2, 1, 4, '3', '0')));
  EXPECT_EQ(Page0().Item(1).Style(), 51);
  EXPECT_EQ(Page0().Item(1).Flags(), 48);
  // Codes above 127 stay positive.
  ASSERT_TRUE(Run("H+1\xC3\x82"));
  // The bytes must be read as unsigned: with a signed char they would come out as -61 and -126
  // instead of 195 and 130.
  EXPECT_EQ(Page0().Item(1).Style(), 0xC3);
  EXPECT_EQ(Page0().Item(1).Flags(), 0x82);
  EXPECT_EQ(Lines('2', "CmdSetFieldCharact"), Strings{"Field: 1 Style: 195 Flags: 130"});
}

// "+" replaces style and flags and nothing else. Changing the style from 1 to 'C' is enough to
// turn a fixed field into an entry field in place.
TEST_F(FieldsOnPage0, SetFieldCharactKeepsPositionAndLength) {
  ASSERT_TRUE(Run("H" + Fixed(1, 2, 3, "abcd")));
  ASSERT_TRUE(Run("H+1C@"));
  Field& f = Page0().Item(1);
  EXPECT_EQ(f.Style(), 'C');
  EXPECT_EQ(f.Flags(), '@');
  EXPECT_EQ(f.Row(), 2);
  EXPECT_EQ(f.Col(), 3);
  EXPECT_EQ(f.Length(), 4);
  EXPECT_TRUE(f.IsEntryField());
  ASSERT_TRUE(Run("H+7C0"));  // absent: trace only
  EXPECT_EQ(Lines('2', "CmdSetFieldCharact").size(), 2u);
}

TEST_F(FieldsOnPage0, UpdateStoresTheWholeValue) {
  ASSERT_TRUE(Run("H" + Entry(1, 2, 1, 3)));
  // Six characters go into a field of length 3. The model keeps all six, as the length does not
  // limit the stored value.
  ASSERT_TRUE(Run("Hu16abcdef"));
  EXPECT_EQ(Page0().Item(1).Value(), "abcdef");
  EXPECT_EQ(Lines('2', "CmdUpdateField"), Strings{"Field: 1 Size: 6 Value: abcdef"});
  // The text must be stepped over even though field 9 is absent. Left unread, each "z" would run
  // as the initialize command and remove the pages, and the string would fail at its end.
  ASSERT_TRUE(Run("Hu92zz#"));  // absent field
  EXPECT_EQ(Lines('2', "CmdBell").size(), 1u);
  EXPECT_FALSE(Page0().Exists(9));
}

TEST_F(FieldsOnPage0, ClearOneAndClearAll) {
  ASSERT_TRUE(Run("H" + Fixed(1, 1, 1, "one") + Fixed(2, 2, 1, "two") + Fixed(3, 3, 1, "six")));
  // Clearing empties the value and keeps the field, so Item(2) can still be read afterwards. "c9"
  // names an absent field and changes nothing.
  ASSERT_TRUE(Run("Hc2c9"));
  EXPECT_EQ(Page0().Item(1).Value(), "one");
  EXPECT_EQ(Page0().Item(2).Value(), "");
  EXPECT_EQ(Screen().Text(2, 1, 3), "   ");
  ASSERT_TRUE(Run("HC"));
  for (int id : {1, 2, 3}) EXPECT_EQ(Page0().Item(id).Value(), "") << id;
  EXPECT_EQ(Row(1).substr(0, 3), "   ");
  EXPECT_EQ(Lines('2', "CmdClearAllFields"), Strings{""});
}

TEST_F(FieldsOnPage0, EraseFieldRemovesItFromModelAndScreen) {
  ASSERT_TRUE(Run("H" + Fixed(1, 2, 3, "abc")));
  // Erasing the absent field 7 is traced like any other and does not fail the string.
  ASSERT_TRUE(Run("He1e7"));
  EXPECT_FALSE(Page0().Exists(1));
  EXPECT_EQ(Screen().Text(2, 3, 3), "   ");
  EXPECT_EQ(Lines('2', "CmdEraseField"), (Strings{"Field: 1", "Field: 7"}));
}

// The current field is compared with the number of fields left, not with the fields that exist.
// Erasing 3 from {0, 3, 5} leaves two fields, and since 5 is above 2 the current field is reset to
// 0, although field 5 is still there.
TEST_F(FieldsOnPage0, EraseFieldResetsACurrentFieldAboveTheCount) {
  // Field 0 is an entry field: the cursor goes there.
  ASSERT_TRUE(Run("H" + Entry(0, 2, 1, 3) + Entry(3, 3, 1, 3) + Entry(5, 5, 1, 3) + "@5"));
  ASSERT_EQ(Page0Page().CurrentField(), 5);
  ASSERT_TRUE(Run("He3"));
  EXPECT_EQ(Page0Page().CurrentField(), 0);
  EXPECT_EQ(Cursor(), std::make_pair(2, 1));
  // No field 0: the final display takes the first entry field.
  Build(kID);
  ASSERT_TRUE(Run("H" + Entry(2, 2, 1, 3) + Entry(3, 3, 1, 3) + Entry(5, 5, 1, 3) + "@5"));
  ASSERT_TRUE(Run("He3"));
  EXPECT_EQ(Page0Page().CurrentField(), 2);
  EXPECT_EQ(Cursor(), std::make_pair(2, 1));
  // Still within the count: the current field stays.
  Build(kID);
  ASSERT_TRUE(Run("H" + Entry(1, 2, 1, 3) + Entry(2, 3, 1, 3) + Entry(3, 5, 1, 3) + "@2"));
  // Two fields remain and the current field is 2, which is equal to the count and not above it, so
  // it is kept.
  ASSERT_TRUE(Run("He3"));
  EXPECT_EQ(Page0Page().CurrentField(), 2);
}

TEST_F(FieldsOnPage0, MoveCursorAndOpen) {
  ASSERT_TRUE(Run("H" + Entry(1, 2, 1, 3) + Entry(2, 3, 1, 3) + Fixed(3, 4, 1, "fix")));
  struct Step {
    const char* command;
    int current;
    std::pair<int, int> cursor;
  } steps[] = {
      {"@2", 2, {3, 1}},
      {"@3", 2, {3, 1}},   // a fixed field cannot take the cursor
      {"o1", 1, {2, 1}},
      {"o/", 1, {2, 1}},   // "/" leaves it as it is
      {"@2", 2, {3, 1}},
      {"@/", 1, {2, 1}},   // none; the final display takes the first entry field
  };
  // The steps share one session, so each starts from the current field the previous one left.
  // Their order matters: "@3" shows 2 only because "@2" ran before it.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_TRUE(Run(std::string("H") + s.command));
    EXPECT_EQ(Page0Page().CurrentField(), s.current);
    EXPECT_EQ(Cursor(), s.cursor);
  }
}

TEST_F(FieldsOnPage0, MoveCursorToNoFieldLeavesTheCursorHomeOnAPageWithoutEntryFields) {
  ASSERT_TRUE(Run("H" + Fixed(3, 4, 2, "fix") + "@/"));
  // With no entry field on the page the final display has nothing to choose, so the -1 set by "@/"
  // remains.
  EXPECT_EQ(Page0Page().CurrentField(), -1);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FieldsOnPage0, FieldsAboveOrLeftOfTheScreenAreNotCreated) {
  // A row or column digit below "0" ("/" is -1) places the field at row or
  // column 0 or less.
  struct Case {
    std::string command;
  } cases[] = {
      {Fixed(1, 0, 5, "abc")}, {Fixed(1, 3, 0, "abc")}, {Fixed(1, -5, -5, "abc")},
      {Entry(1, 0, 5, 4)},     {Entry(1, 3, 0, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Build(kID);
    // The string itself succeeds: a position off the screen is skipped without a report, unlike a
    // missing digit, which fails the whole string.
    ASSERT_TRUE(Run("H" + c.command));
    EXPECT_FALSE(Page0().Exists(1));
    EXPECT_TRUE(Reports().empty());
  }
}

}  // namespace
}  // namespace quillmark::testing
