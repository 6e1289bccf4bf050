// The VT100 writer: each drawing operation appends exactly its sequence.

#include "client/VT100.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/VTermScreen.h"

namespace quillmark {
namespace {

// Numbers go into the sequence as given, without clamping: -1, 0 and the INT32 limits come out as
// their decimal text. A caller that needs a valid position or count has to supply one.
TEST(VT100, EachOperationAppendsItsSequence) {
  struct Case {
    const char* name;
    std::function<void(VT100&)> draw;
    // In the table, literals such as "\x1b" "c" are split in two because a C++ hex escape takes as
    // many hex digits as follow. Written as "\x1bc" it would be one escape with the value 0x1bc
    // instead of ESC and the letter c.
    std::string bytes;
  } cases[] = {
      {"Text", [](VT100& v) { v.Text("AB\xe9"); }, "AB\xe9"},
      {"Text empty", [](VT100& v) { v.Text(""); }, ""},
      {"Bell", [](VT100& v) { v.Bell(); }, "\x07"},
      {"Reset", [](VT100& v) { v.Reset(); }, "\x1b" "c"},
      {"KeyboardLock", [](VT100& v) { v.KeyboardLock(); }, "\x1b[2h"},
      {"KeyboardUnlock", [](VT100& v) { v.KeyboardUnlock(); }, "\x1b[2l"},
      {"EraseScreen", [](VT100& v) { v.EraseScreen(); }, "\x1b[2J"},
      {"EraseCurrentLine", [](VT100& v) { v.EraseCurrentLine(); }, "\x1b[2K"},
      {"EraseChars", [](VT100& v) { v.EraseChars(12); }, "\x1b[12X"},
      {"EraseChars 0", [](VT100& v) { v.EraseChars(0); }, "\x1b[0X"},
      {"DeleteChars", [](VT100& v) { v.DeleteChars(3); }, "\x1b[3P"},
      {"RenderNormal", [](VT100& v) { v.RenderNormal(); }, "\x1b[0m"},
      {"RenderBold", [](VT100& v) { v.RenderBold(); }, "\x1b[1m"},
      {"RenderUnderline", [](VT100& v) { v.RenderUnderline(); }, "\x1b[4m"},
      {"RenderBlinking", [](VT100& v) { v.RenderBlinking(); }, "\x1b[5m"},
      {"RenderReverse", [](VT100& v) { v.RenderReverse(); }, "\x1b[7m"},
      {"PrintOn", [](VT100& v) { v.PrintOn(); }, "\x1b[5i"},
      {"PrintOff", [](VT100& v) { v.PrintOff(); }, "\x1b[4i"},
      {"CursorUp", [](VT100& v) { v.CursorUp(2); }, "\x1b[2A"},
      {"CursorUp -1", [](VT100& v) { v.CursorUp(-1); }, "\x1b[-1A"},
      {"CursorDown", [](VT100& v) { v.CursorDown(4); }, "\x1b[4B"},
      {"CursorForward", [](VT100& v) { v.CursorForward(10); }, "\x1b[10C"},
      {"CursorBackwards", [](VT100& v) { v.CursorBackwards(1); }, "\x1b[1D"},
      {"CursorAddress", [](VT100& v) { v.CursorAddress(5, 12); }, "\x1b[5;12f"},
      {"CursorAddress 1 1", [](VT100& v) { v.CursorAddress(1, 1); }, "\x1b[1;1f"},
      {"CursorAddress 0 0", [](VT100& v) { v.CursorAddress(0, 0); }, "\x1b[0;0f"},
      {"CursorAddress extremes", [](VT100& v) { v.CursorAddress(INT32_MIN, INT32_MAX); },
       "\x1b[-2147483648;2147483647f"},
      {"CursorHome", [](VT100& v) { v.CursorHome(); }, "\x1b[H"},
      {"Index", [](VT100& v) { v.Index(); }, "\x1b" "D"},
      {"ReverseIndex", [](VT100& v) { v.ReverseIndex(); }, "\x1b" "M"},
      {"NextLine", [](VT100& v) { v.NextLine(); }, "\x1b" "E"},
      {"LocalEchoOff", [](VT100& v) { v.LocalEchoOff(); }, "\x1b[12h"},
  };
  for (const auto& c : cases) {
    VT100 v;
    // The marker proves that an operation appends. One that replaced the buffer's contents would
    // lose the "<" and fail the comparison.
    v.Text("<");
    c.draw(v);
    EXPECT_EQ(v.OutputBuffer(), "<" + c.bytes) << c.name;
  }
}

// Two equal calls give two equal sequences, so the writer does not skip an attribute that is
// already on.
TEST(VT100, NothingIsMergedAndClearEmptiesTheBuffer) {
  VT100 v;
  v.RenderBold();
  v.RenderBold();
  EXPECT_EQ(v.OutputBuffer(), "\x1b[1m\x1b[1m");
  v.ClearOutputBuffer();
  EXPECT_EQ(v.OutputBuffer(), "");
  v.Bell();
  EXPECT_EQ(v.OutputBuffer(), "\x07");
}

// The screen a terminal without a terminal ID gets, from a bare writer.
TEST(VT100, ClearGivesBackTheRoomOfALargeScreenOnly) {
  VT100 v;
  v.Text(std::string(1000, 'x'));
  // Taken after the text is in, so it is the room the buffer grew to for 1000 bytes. Clearing must
  // leave exactly that much.
  const size_t small = v.OutputBuffer().capacity();
  v.ClearOutputBuffer();
  EXPECT_EQ(v.OutputBuffer().capacity(), small);  // steady drawing does not allocate
  // 3u << 20 is 3145728 bytes. The check after the clear tells something only while
  // kKeptOutputCapacity is below that size.
  v.Text(std::string(3u << 20, 'x'));
  v.ClearOutputBuffer();
  EXPECT_TRUE(v.OutputBuffer().empty());
  EXPECT_LE(v.OutputBuffer().capacity(), VT100::kKeptOutputCapacity);
}

TEST(VT100, RefusalScreenFromAnUninitializedWriter) {
  VT100 v;
  v.RenderNormal();
  v.EraseScreen();
  v.Bell();
  v.CursorAddress(1, 1);
  v.RenderBlinking();
  v.Text("NO ACCESS ALLOWED");
  // The bytes are compared first, in call order. The same buffer then goes to a terminal emulator
  // to show what those bytes do on a screen.
  EXPECT_EQ(v.OutputBuffer(), "\x1b[0m\x1b[2J\x07\x1b[1;1f\x1b[5mNO ACCESS ALLOWED");

  testing::VTermScreen screen;
  screen.Feed("garbage on the screen");
  screen.Feed(v.OutputBuffer());
  // The text has 17 characters, so column 18 must be blank. The garbage line was 21 characters
  // long and had a letter there, which shows that the erase took effect.
  EXPECT_EQ(screen.RowText(1).substr(0, 18), "NO ACCESS ALLOWED ");
  EXPECT_TRUE(screen.Blink(1, 1));
  EXPECT_EQ(screen.Bells(), 1);
  // Writing 17 characters from column 1 leaves the cursor in column 18.
  EXPECT_EQ(screen.CursorCol(), 18);
}

TEST(VT100, TerminalFollowsCursorEraseAndAttributes) {
  VT100 v;
  v.CursorAddress(5, 12);
  v.RenderReverse();
  v.Text("ABCDEF");
  v.RenderNormal();
  // ABCDEF fills columns 12 to 17 and leaves the cursor in 18. Four back is column 14, and erasing
  // two characters blanks C and D while E and F stay where they are.
  v.CursorBackwards(4);
  v.EraseChars(2);
  v.CursorAddress(6, 1);
  v.RenderBold();
  v.Text("x");
  v.CursorHome();
  v.CursorDown(2);
  v.CursorForward(3);
  testing::VTermScreen screen(10, 20);
  screen.Feed(v.OutputBuffer());
  EXPECT_EQ(screen.Text(5, 12, 6), "AB  EF");
  EXPECT_TRUE(screen.Reverse(5, 12));
  EXPECT_FALSE(screen.Reverse(5, 14));
  EXPECT_TRUE(screen.Bold(6, 1));
  // Home is row 1, column 1. Two down gives row 3 and three forward gives column 4.
  EXPECT_EQ(screen.CursorRow(), 3);
  EXPECT_EQ(screen.CursorCol(), 4);
}

}  // namespace
}  // namespace quillmark
