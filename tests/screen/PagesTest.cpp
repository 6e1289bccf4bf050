// The page collection of a terminal: screen size from the address map,
// trace lines, and references that reach every page and field.

#include "screen/Pages.h"

#include <gtest/gtest.h>

#include "screen/ScreenFixture.h"

namespace quillmark::testing {
namespace {

class PagesTest : public ScreenFixture {};

TEST_F(PagesTest, ScreenSizeFromTheAddressMapOrTheDefaults) {
  // The third and fourth map values bound the terminal numbers and the sixth and seventh give rows
  // and columns: 7 lies within 1 to 50 and gets 16 by 20, while 99 lies outside and gets 10 by 26.
  config.AddMapValue("10.0.0.1,10.0.0.50,1,50,False,16,20,VT100");
  struct Case {
    int id, rows, cols;
  } cases[] = {{7, 16, 20}, {99, 10, 26}};
  for (const auto& c : cases) {
    Pages pages;
    pages.Initialize(&process, root, &config, c.id);
    EXPECT_EQ(pages.Rows(), c.rows);
    EXPECT_EQ(pages.Cols(), c.cols);
    // A page takes its size from the collection it is added to.
    Page& page = pages.Add(3);
    EXPECT_EQ(page.Rows(), c.rows);
    EXPECT_EQ(page.Cols(), c.cols);
    pages.Terminate();
  }
}

TEST_F(PagesTest, TraceLinesOfLifeCycle) {
  Pages pages;
  pages.Initialize(&process, root, &config, 7);
  pages.Add(1);
  pages.Terminate();
  EXPECT_EQ(sink->Count("Initialize", "Initalizing for Terminal 7 ..."), 1);
  EXPECT_EQ(sink->Count("Terminate", "Terminating Terminal 7 ..."), 1);
  EXPECT_EQ(sink->Lines().front().channel, "Terminal/Pages");
  EXPECT_EQ(pages.Count(), 0);
}

TEST_F(PagesTest, PagesInOrderOfAdditionByID) {
  Pages pages;
  pages.Initialize(&process, root, &config, 7);
  pages.Add(5);
  pages.Add(2);
  EXPECT_EQ(pages.Count(), 2);
  EXPECT_TRUE(pages.Exists(2));
  EXPECT_FALSE(pages.Exists(3));
  EXPECT_EQ(pages.Item(5).ID(), 5);
  // Adding an ID twice throws, and so does asking for an absent one: Item does not create the
  // page.
  EXPECT_THROW(pages.Add(5), Error);
  EXPECT_THROW(pages.Item(3), Error);
  std::vector<int> ids;
  pages.ForEach([&](Page& p) { ids.push_back(p.ID()); });
  EXPECT_EQ(ids, (std::vector<int>{5, 2}));
  pages.Terminate();
}

TEST_F(PagesTest, OneClientAssignmentReachesEveryField) {
  Pages pages;
  pages.Initialize(&process, root, &config, 7);
  // This field exists before the client is assigned and the other is added afterwards; both must
  // draw. The reference is used again after page 2 is added, so growing the collection must not
  // move existing pages or fields.
  Field& early = pages.Add(1).Fields().Add(1);
  pages.Client(&client);
  Page& later = pages.Add(2);
  Field& late = later.Fields().Add(1);
  for (Field* f : {&early, &late}) {
    f->Row(1);
    // Length 4 fills columns 1 to 4 and 6 to 9. With the blank column 5 between them, the nine
    // characters read "one", two spaces, "two" and a space.
    f->Col(f == &early ? 1 : 6);
    f->Length(4);
    f->Style(0x41);
    f->Value(f == &early ? "one" : "two");
  }
  pages.Item(1).Display(true);
  later.Display(true);
  EXPECT_EQ(Screen().Text(1, 1, 9), "one  two ");
  pages.Terminate();
}

TEST_F(PagesTest, TraceChannelsFollowOwnership) {
  Pages pages;
  pages.Initialize(&process, root, &config, 7);
  pages.Client(&client);
  Field& f = pages.Add(1).Fields().Add(1);
  f.Length(2);
  f.Style(0x41);
  f.Display();
  ASSERT_EQ(sink->Count("UpdateFixedField"), 1);
  EXPECT_EQ(sink->Lines().back().channel, "Terminal/Pages/Page/Fields/Field");
  // No field 9 was added, yet the call still leaves a trace line, which shows the channel of the
  // field collection.
  pages.Item(1).Fields().Remove(9);
  EXPECT_EQ(sink->Lines().back().channel, "Terminal/Pages/Page/Fields");
  pages.Terminate();
}

}  // namespace
}  // namespace quillmark::testing
