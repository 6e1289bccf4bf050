// The console's screen of a terminal against a real VT220 emulator: the
// same bytes must show the same cells, video and cursor.

#include <gtest/gtest.h>

#include <random>

#include "admin/ScreenGrid.h"
#include "admin/ScreenCompare.h"
#include "client/VT100.h"

namespace quillmark::testing {
namespace {

// Feeds the same bytes to a ScreenGrid and a VTermScreen of equal size and requires Differences to
// return an empty string. Named cases cover chosen sequences; a random test then drives the VT100
// writer and feeds its output to both screens in small pieces. The remaining tests check
// ScreenGrid alone: its cached answer, bytes above ASCII and printer output.
struct Case {
  const char* name;
  std::string bytes;
};

// Joined with + rather than written inside the literals, because a hex escape takes every hex
// digit after it: "\x1bD" would be one oversized character, not ESC and D.
const std::string E = "\x1b";

class Sequences : public ::testing::TestWithParam<Case> {};

TEST_P(Sequences, ShowAsTheTerminalShowsThem) {
  ScreenGrid grid(10, 26);
  VTermScreen vterm(10, 26);
  grid.Feed(GetParam().bytes);
  vterm.Feed(GetParam().bytes);
  EXPECT_EQ(Differences(grid, vterm), "");
}

// Positions in the cases depend on the 10 by 26 screen. 10;26 is the last cell, and abcdef from
// 1;24 puts abc in columns 24 to 26 and def at the start of row 2. The names become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Writer, Sequences,
    ::testing::Values(
        Case{"LockText", E + "[0m" + E + "[2J\x07" + E + "[0m" + E + "[10;1f" + E + "[2KLOCK-H" + E + "[10;1f"},
        Case{"Refusal", E + "[0m" + E + "[2J\x07" + E + "[1;1f" + E + "[5mNO ACCESS ALLOWED"},
        Case{"Video", E + "[2;3f" + E + "[1mbold" + E + "[0m " + E + "[4munder" + E + "[0m" + E + "[7mrev" + E +
                          "[5mblink" + E + "[0mplain"},
        Case{"EraseCharsAndDelete", "abcdefghij" + E + "[1;3f" + E + "[3X" + E + "[1;1f" + E + "[2P"},
        Case{"EraseLineKeepsOthers", "top\r\nmiddle" + E + "[2Kx\r\nbottom"},
        Case{"CursorMoves", E + "[5;5f" + E + "[2A*" + E + "[3B*" + E + "[4C*" + E + "[6D*" + E + "[H#"},
        Case{"ZeroAndHugeArguments", E + "[0;0fA" + E + "[99;99fB" + E + "[0A" + E + "[0CC" + E + "[0X"},
        Case{"NegativeArgumentsAreNotNumbers", E + "[3;3f" + E + "[-1AZ"},
        Case{"WrapAtTheLastColumn", E + "[1;24fabcdef"},
        Case{"WrapAndScrollAtTheBottom", "first" + E + "[10;24fabcdef"},
        Case{"FullLastCellKeepsTheCursor", E + "[10;26fX"},
        Case{"IndexScrollsAtTheBottom", "one" + E + "[10;1flast" + E + "D" + E + "D"},
        Case{"ReverseIndexScrollsAtTheTop", "one\r\ntwo" + E + "[1;1f" + E + "M" + E + "Mz"},
        Case{"NextLine", "ab" + E + "Ecd"},
        Case{"ResetClears", "text" + E + "[7m" + E + "cX"},
        Case{"ControlCharacters", "a\tb\bc\rd\ne\x07"},
        Case{"ModesShowNothing", E + "[2h" + E + "[2l" + E + "[12h" + E + "[?7h" + E + "[?25lok"},
        Case{"EraseTakesTheVideo", E + "[7m" + E + "[2J" + E + "[1;1f" + E + "[2K" + E + "[0m"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random runs of every writer operation, printer control aside.
TEST(ScreenGrid, RandomWriterOutputShowsAsTheTerminalShowsIt) {
  // A fixed seed makes a failing run repeatable with the same build, though another standard
  // library may draw different numbers from the same seed.
  std::mt19937 random(14);
  for (int run = 0; run < 300; ++run) {
    VT100 out;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int op = 0; op < 60; ++op) {
      switch (pick(0, 19)) {
        // 'A' to 'z' also takes in the punctuation between the two alphabets, all of it printable.
        // Up to 30 characters overrun the 26 columns, so wrapping is tested as well.
        case 0: out.Text(std::string(static_cast<size_t>(pick(1, 30)), static_cast<char>(pick('A', 'z')))); break;
        case 1: out.Bell(); break;
        case 2: out.EraseScreen(); break;
        case 3: out.EraseCurrentLine(); break;
        case 4: out.EraseChars(pick(0, 30)); break;
        case 5: out.DeleteChars(pick(0, 30)); break;
        case 6: out.RenderNormal(); break;
        case 7: out.RenderBold(); break;
        case 8: out.RenderUnderline(); break;
        case 9: out.RenderBlinking(); break;
        case 10: out.RenderReverse(); break;
        // The ranges start at 0 and go past the 10 rows and 26 columns, so zero and oversized
        // arguments are drawn too.
        case 11: out.CursorUp(pick(0, 12)); break;
        case 12: out.CursorDown(pick(0, 12)); break;
        case 13: out.CursorForward(pick(0, 30)); break;
        case 14: out.CursorBackwards(pick(0, 30)); break;
        case 15: out.CursorAddress(pick(0, 12), pick(0, 30)); break;
        case 16: out.CursorHome(); break;
        case 17: out.Index(); break;
        case 18: out.ReverseIndex(); break;
        case 19: out.NextLine(); break;
      }
    }
    ScreenGrid grid(10, 26);
    VTermScreen vterm(10, 26);
    // Fed in pieces, as commits arrive.
    const std::string& bytes = out.OutputBuffer();
    // Seven bytes cut sequences at arbitrary places. ESC [10;26f is eight bytes long and can never
    // fit in one piece, so both screens must keep a half-read sequence between calls.
    for (size_t at = 0; at < bytes.size(); at += 7) {
      grid.Feed(std::string_view(bytes).substr(at, 7));
      vterm.Feed(std::string_view(bytes).substr(at, 7));
    }
    std::string shown;
    // ESC is shown as a caret so that a failure message does not drive the terminal it is printed
    // on.
    for (char c : bytes) shown += c == '\x1b' ? std::string("^") : std::string(1, c);
    ASSERT_EQ(Differences(grid, vterm), "") << "run " << run << ": " << shown;
  }
}

// The emulator of the tests folds the upper half onto ASCII; a VT220 shows
// its own upper half, as here.
// Many watchers of one screen: the answer is built once per change.
TEST(ScreenGrid, TheAnswerIsBuiltAgainOnlyAfterTheScreenChanged) {
  ScreenGrid grid(10, 26);
  int builds = 0;
  // The build number leads the text, so an answer kept too long and one built too often both show
  // in the comparison.
  const auto build = [&](const ScreenGrid& g) { return std::to_string(++builds) + g.Line(1); };
  EXPECT_EQ(grid.Answer(build), "1" + std::string(26, ' '));
  EXPECT_EQ(grid.Answer(build), "1" + std::string(26, ' '));
  grid.Feed("AB");
  EXPECT_EQ(grid.Answer(build), "2AB" + std::string(24, ' '));
  EXPECT_EQ(grid.Answer(build), "2AB" + std::string(24, ' '));
  EXPECT_EQ(builds, 2);
}

TEST(ScreenGrid, UpperHalfCharactersStayAsSent) {
  ScreenGrid grid(2, 6);
  grid.Feed("\xe9t\xe9");
  EXPECT_EQ(grid.Line(1), "\xe9t\xe9   ");
}

TEST(ScreenGrid, PrinterOutputStaysOffTheScreen) {
  ScreenGrid grid(4, 10);
  // The text between ESC [5i and ESC [4i neither shows nor moves the cursor: cd lands in columns 3
  // and 4, which leaves the cursor at 5.
  grid.Feed("ab" + E + "[5iPRINTED" + E + "[4icd");
  EXPECT_EQ(grid.Line(1), "abcd      ");
  EXPECT_EQ(grid.CursorCol(), 5);
}

}  // namespace
}  // namespace quillmark::testing
