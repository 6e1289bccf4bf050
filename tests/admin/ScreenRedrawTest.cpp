// The console's picture of a session, both as kept from the session's
// output and as drawn afresh from its model, after every step of a screen
// flow: each must be what the terminal shows. Drawn afresh, blank cells may
// differ in video: the model does not know the video a screen was erased in.

#include <gtest/gtest.h>

#include "admin/ScreenCompare.h"
#include "admin/ScreenGrid.h"
#include "admin/ScreenRedraw.h"
#include "support/HostPeer.h"

namespace quillmark::testing {
namespace {

struct Step {
  enum Kind { Host, Keys } kind;
  std::string text;
};

struct Flow {
  const char* name;
  std::vector<Step> steps;
};

class Redraw : public TerminalFixture, public ::testing::WithParamInterface<Flow> {
 protected:
  std::string Fresh() {
    ScreenGrid fresh(kRows, kCols);
    fresh.Feed(RedrawSession(*term, config));
    return Differences(fresh, Screen(), Cells::Written);
  }
};

TEST_P(Redraw, EveryStepShowsWhatTheTerminalShows) {
  // The first picture is drawn from the model; the session's output keeps it.
  ScreenGrid kept(kRows, kCols);
  kept.Feed(RedrawSession(*term, config));
  ASSERT_EQ(Differences(kept, Screen()), "") << "at the start";
  int n = 0;
  for (const Step& step : GetParam().steps) {
    ++n;
    if (step.kind == Step::Host)
      ASSERT_TRUE(Run(step.text)) << step.text;
    else
      Type(step.text);
    Replies(5);
    kept.Feed(Drawn());
    EXPECT_EQ(Differences(kept, Screen()), "") << "kept, after step " << n << " " << step.text;
    EXPECT_EQ(Fresh(), "") << "drawn afresh, after step " << n << " " << step.text;
  }
}

const std::string kForm = "Hf0003Tit" "i111C04" "i221K04" "i331S@5" "f4505Fixed" "f5604Bold";

INSTANTIATE_TEST_SUITE_P(
    Flows, Redraw,
    ::testing::Values(
        Flow{"TypingInEveryKindOfField",
             {{Step::Host, kForm},
              {Step::Keys, "ab"},
              {Step::Keys, "\t"},
              {Step::Keys, "pw"},
              {Step::Keys, "\t"},
              {Step::Keys, "42"},
              {Step::Keys, "\t"},
              {Step::Keys, "\x08"},
              {Step::Keys, "wxyz"},
              {Step::Keys, "\r"},
              {Step::Host, "Hc1"}}},
        Flow{"AdvisoryWhileFree",
             {{Step::Host, kForm}, {Step::Host, "Ha05Hello"}, {Step::Keys, "x"}, {Step::Keys, "\r"}, {Step::Keys, "q"}}},
        Flow{"AdvisoryWhileLocked",
             {{Step::Host, kForm}, {Step::Keys, "\r"}, {Step::Host, "HA04Wait"}}},
        Flow{"HeyYouPrompt",
             {{Step::Host, kForm}, {Step::Host, "Hh35Name?"}, {Step::Keys, "ab"}, {Step::Keys, "\r"}, {Step::Host, "H"}}},
        Flow{"PagesAndClearing",
             {{Step::Host, kForm},
              {Step::Host, "Hd1f0005Page1i121C@3"},
              {Step::Keys, "zz"},
              {Step::Host, "Hd0"},
              {Step::Host, "HE"},
              {Step::Host, "Hf0002hi"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With settings of their own, a typed password shows the echo until the
// field is drawn again, and fill characters are the Entry setting's.
class RedrawSettings : public TerminalFixture {
 protected:
  std::string Fresh() {
    ScreenGrid fresh(kRows, kCols);
    fresh.Feed(RedrawSession(*term, config));
    return Differences(fresh, Screen(), Cells::Written);
  }
};

TEST_F(RedrawSettings, OwnSettingsShowWhatTheTerminalShows) {
  config.Entry = "_";
  config.Password = "#";
  ASSERT_TRUE(Run(kForm + "i661[@4"));
  const Step steps[] = {{Step::Keys, "\t"},   {Step::Keys, "pw"},   {Step::Host, "H"},
                        {Step::Keys, "\t\t"}, {Step::Keys, "12"},   {Step::Keys, "\x08"},
                        {Step::Host, "H"},    {Step::Keys, "3"}};
  Replies(5);
  EXPECT_EQ(Fresh(), "") << "at the start";
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    if (step.kind == Step::Host)
      ASSERT_TRUE(Run(step.text)) << step.text;
    else
      Type(step.text);
    Replies(5);
    EXPECT_EQ(Fresh(), "") << "after step " << n << " " << step.text;
  }
}

}  // namespace
}  // namespace quillmark::testing
