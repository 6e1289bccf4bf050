// The field collection: navigation order, drawing order, row operations
// and the touched values of a reply.

#include "screen/Fields.h"

#include <gtest/gtest.h>

#include "screen/ScreenFixture.h"

namespace quillmark::testing {
namespace {


class FieldsTest : public ScreenFixture {
 protected:
  FieldsTest() {
    fields.Initialize(&process, root, &config);
    fields.Client(&client);
  }
  // The field is left touched and undrawn. With the default place several fields lie on the same
  // cells, which matters only to tests that read the screen.
  Field& Add(int id, int style, std::string value = "", int row = 2, int col = 1, int len = 4) {
    Field& f = fields.Add(id);
    f.Row(row);
    f.Col(col);
    f.Length(len);
    f.Style(style);
    f.Value(value);
    return f;
  }
  void Untouch() {
    fields.ForEach([](Field& f) { f.Touched(false); });
  }
  std::vector<int> Order() {
    std::vector<int> ids;
    fields.ForEach([&](Field& f) { ids.push_back(f.ID()); });
    return ids;
  }

  Fields fields;
};

// Entry fields are 2, 5 and 7, added out of order to show that IDs decide. A start that is not an
// entry field, such as the fixed 3, the absent 9 or -1, gives the first or the last one: from 3
// the next is 2, not 5.
TEST_F(FieldsTest, NavigationFollowsAscendingEntryIDsAndWraps) {
  Add(7, kEntry);
  Add(3, kFixed);
  Add(5, kEntry);
  Add(2, kEntry);
  struct Case {
    int start, next, previous;
  } cases[] = {{5, 7, 2}, {7, 2, 5}, {2, 5, 7}, {3, 2, 7}, {-1, 2, 7}, {9, 2, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(fields.NextEntryField(c.start), c.next) << c.start;
    EXPECT_EQ(fields.PreviousEntryField(c.start), c.previous) << c.start;
  }
}

TEST_F(FieldsTest, NavigationWithoutEntryFieldsGivesMinusOne) {
  EXPECT_EQ(fields.NextEntryField(-1), -1);
  EXPECT_EQ(fields.PreviousEntryField(-1), -1);
  Add(1, kFixed);
  Add(2, 0x42);
  EXPECT_EQ(fields.NextEntryField(1), -1);
  EXPECT_EQ(fields.PreviousEntryField(2), -1);
}

TEST_F(FieldsTest, TouchedValuesInOrderOfAdditionAndOnlyOnce) {
  Add(5, kEntry, "AB");
  Add(3, kEntry, "XY").Touched(false);
  Add(7, kEntry, "");
  Reply r = fields.GetTouchedValues();
  // Each value is =, the field ID, a length character and the text: AB has length 2, the empty
  // value of field 7 length 0. Field 3 is skipped as untouched, and reading clears the marks, so a
  // second call gives nothing.
  EXPECT_EQ(r.Data, "=52AB=70");
  EXPECT_EQ(r.TraceData, "=52AB=70");
  EXPECT_EQ(fields.GetTouchedValues().Data, "");
}

TEST_F(FieldsTest, HiddenFieldIsNotReportedAndStaysTouched) {
  Add(1, kEntry, "A");
  Field& hidden = Add(2, kEntry, "SECRET");
  hidden.Flags(kHidden);
  // Being left out of the reply does not clear the mark of a hidden field; Display() does.
  EXPECT_EQ(fields.GetTouchedValues().Data, "=11A");
  EXPECT_TRUE(hidden.Touched());
  fields.Display();
  EXPECT_FALSE(hidden.Touched());
}

TEST_F(FieldsTest, TraceCopyMasksPasswordValuesWithTheSetting) {
  // Just the first character of the setting masks, once for each character of the value; the
  // length is still shown.
  config.Password = "#$";
  Add(4, kEntry | kPassword, "abc");
  Add(6, kEntry, "open");
  Reply r = fields.GetTouchedValues();
  EXPECT_EQ(r.Data, "=43abc=64open");
  EXPECT_EQ(r.TraceData, "=43###=64open");
}

TEST_F(FieldsTest, LongestValueStillFitsOneLengthCharacter) {
  Add(1, kEntry, std::string(207, 'v'), 2, 1, 210);
  Reply r = fields.GetTouchedValues();
  ASSERT_EQ(r.Data.size(), 3u + 207u);
  // The length character is '0' plus the length: 48 + 207 = 255, the most one byte holds. The cast
  // keeps a signed char from reading as -1.
  EXPECT_EQ(static_cast<unsigned char>(r.Data[2]), 255u);
}

// A value that cannot be given a length character fails the whole reply
// before any mark is cleared, so no change of the operator is lost.
TEST_F(FieldsTest, TooLongValueFailsBeforeAnyMarkIsCleared) {
  Add(1, kEntry, "A");
  Add(2, kEntry, std::string(208, 'v'), 2, 1, 210);
  Add(3, kEntry, "C");
  EXPECT_THROW(fields.GetTouchedValues(), Error);
  // Field 1 comes before the failing field 2 and would already be cleared if marks were dropped
  // while the reply is built.
  fields.ForEach([](Field& f) { EXPECT_TRUE(f.Touched()) << f.ID(); });
  ASSERT_EQ(ReportSources(), std::vector<std::string>{"GetTouchedValues"});
  EXPECT_NE(Reports()[0].find("Field 2 "), std::string::npos) << Reports()[0];
  EXPECT_NE(Reports()[0].find("208"), std::string::npos) << Reports()[0];

  fields.Item(2).Value("B");
  EXPECT_EQ(fields.GetTouchedValues().Data, "=11A=21B=31C");
}

TEST_F(FieldsTest, RemoveBlanksThePositionsWithoutCommitting) {
  Screen().Feed("\x1b[2;1fabcdefgh");
  Add(1, kEntry, "AB", 2, 3, 3);
  // Columns 3 to 5 are blanked although the field was never drawn. The bytes wait for the caller's
  // commit.
  fields.Remove(1);
  EXPECT_EQ(client.Commits(), 0);
  client.Commit();
  EXPECT_EQ(Screen().Text(2, 1, 8), "ab   fgh");
  EXPECT_FALSE(fields.Exists(1));
}

TEST_F(FieldsTest, RemoveOfAnAbsentIDIsOnlyReported) {
  EXPECT_NO_THROW(fields.Remove(8));
  EXPECT_EQ(ReportSources(), std::vector<std::string>{"Remove"});
  EXPECT_EQ(Reports()[0], "Remove: 9 (9) no field 8 on the page");
  EXPECT_EQ(client.Pending(), "");
}

TEST_F(FieldsTest, RemoveAllErasesTheWholeScreen) {
  Screen().Feed("\x1b[5;1fnot a field");
  Add(1, kEntry, "AB");
  Add(2, kFixed, "Qty", 3);
  fields.RemoveAll();
  client.Commit();
  EXPECT_EQ(fields.Count(), 0);
  for (int row = 1; row <= 5; ++row) EXPECT_EQ(Screen().RowText(row), std::string(80, ' '));
}

TEST_F(FieldsTest, AddingAgainMovesTheFieldToTheEnd) {
  Add(4, kEntry, "old");
  Add(6, kEntry, "six");
  // Must come before the second Add(4), since adding an ID already there throws.
  fields.Remove(4);
  Add(4, kEntry, "new");
  EXPECT_EQ(Order(), (std::vector<int>{6, 4}));
  EXPECT_EQ(fields.GetTouchedValues().Data, "=63six=43new");
  EXPECT_THROW(fields.Add(4), Error);
  EXPECT_THROW(fields.Item(5), Error);
}

// Order of addition counts, not ID: field 9 is drawn first and field 1 over it. By ID the result
// would be AAAA.
TEST_F(FieldsTest, LaterFieldIsDrawnOverAnEarlierOne) {
  Add(9, kFixed, "AAAA", 2, 1, 4);
  Add(1, kFixed, "BB", 2, 2, 2);
  fields.Display();
  client.Commit();
  EXPECT_EQ(Screen().Text(2, 1, 4), "ABBA");
}

TEST_F(FieldsTest, DisplayRowRedrawsEveryVisibleFieldOfTheRow) {
  Add(1, kFixed, "Bin", 24, 1, 3);
  Add(2, kEntry, "7", 24, 5, 2);
  Add(3, kEntry, "x", 23, 1, 2);
  Add(4, kEntry, "h", 24, 9, 2).Flags(kHidden);
  fields.Display();
  client.Commit();
  Untouch();
  // Wipes the terminal without the fields knowing, so text on it afterwards can come only from
  // DisplayRow().
  Screen().Feed("\x1b[2J");

  fields.TouchRow(24);
  EXPECT_EQ(client.Pending(), "");
  EXPECT_TRUE(fields.Item(1).Touched());
  EXPECT_FALSE(fields.Item(3).Touched());
  // Takes back the marks of TouchRow(), so DisplayRow() has to redraw untouched fields.
  Untouch();

  fields.DisplayRow(24);
  client.Commit();
  EXPECT_EQ(Screen().Text(24, 1, 10), "Bin 7.    ");
  EXPECT_EQ(Screen().Text(23, 1, 2), "  ");
  fields.ForEach([](Field& f) { EXPECT_FALSE(f.Touched()) << f.ID(); });
}

TEST_F(FieldsTest, ClientReachesFieldsAddedBeforeAndAfter) {
  Add(1, kFixed, "one", 1, 1, 3);
  ScreenClient other;
  fields.Client(&other);
  Add(2, kFixed, "two", 1, 5, 3);
  fields.Display();
  other.Commit();
  EXPECT_EQ(other.Screen().Text(1, 1, 7), "one two");
  EXPECT_EQ(client.Pending(), "");
}

TEST_F(FieldsTest, TerminateDropsEveryField) {
  Add(1, kEntry);
  fields.Terminate();
  EXPECT_EQ(fields.Count(), 0);
}

}  // namespace
}  // namespace quillmark::testing
