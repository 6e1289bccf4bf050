// The web terminal's screen model: the page is sent the whole screen, then
// only what changed, numbered; and what it shows is what a terminal shows
// for the same drawing, as the VT100 writer's bytes draw it.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "admin/ScreenGrid.h"
#include "client/Keymap.h"
#include "client/OfflineClient.h"
#include "client/VT100.h"
#include "net/WebScreen.h"

namespace quillmark {
namespace {

// Stands in for the browser's link. Each Send becomes its own entry in `sent`, so the size of that
// vector is the number of messages, and `sent.back()` is the newest one. A test sets `open` to
// false to act as a page that has gone.
class FakeLink final : public ScreenLink {
 public:
  void Send(std::string_view data) override { sent.emplace_back(data); }
  void Close() override { open = false; }
  const std::string& RemoteAddress() const override { return address; }
  std::string_view Read() override { return {}; }
  bool Connected() const override { return open; }
  quillmark::Transport Kind() const override { return quillmark::Transport::Web; }
  void Refuse(std::string_view) override {}

  std::vector<std::string> sent;
  std::string address = "127.0.0.1";
  bool open = true;
};

// A client whose only working part is its keymap, which is filled before any WebScreen sees it.
// The first message carries bytes from that table, so the checks on Enter and F3 depend on this
// load. There is no terminal behind it, and the drawing calls do nothing.
class Connection final : public IClient {
 public:
  Connection() { keymap_.LoadVT220Table(); }
  quillmark::Terminal* Terminal() const override { return nullptr; }
  const quillmark::Keymap& Keymap() const override { return keymap_; }
// These write an empty override for a call with no argument or with one. CursorAddress takes two,
// so it is written out by hand below.
#define QUILLMARK_IGNORE0(Name) \
  void Name() override {}
#define QUILLMARK_IGNORE1(Name, T) \
  void Name(T) override {}
  QUILLMARK_IGNORE0(ClearOutputBuffer) QUILLMARK_IGNORE1(Text, std::string_view) QUILLMARK_IGNORE0(Bell)
  QUILLMARK_IGNORE0(Reset) QUILLMARK_IGNORE0(KeyboardLock) QUILLMARK_IGNORE0(KeyboardUnlock)
  QUILLMARK_IGNORE0(EraseScreen) QUILLMARK_IGNORE0(EraseCurrentLine) QUILLMARK_IGNORE1(EraseChars, int32_t)
  QUILLMARK_IGNORE1(DeleteChars, int32_t) QUILLMARK_IGNORE0(RenderNormal) QUILLMARK_IGNORE0(RenderBold)
  QUILLMARK_IGNORE0(RenderUnderline) QUILLMARK_IGNORE0(RenderBlinking) QUILLMARK_IGNORE0(RenderReverse)
  QUILLMARK_IGNORE0(PrintOn) QUILLMARK_IGNORE0(PrintOff) QUILLMARK_IGNORE1(CursorUp, int32_t)
  QUILLMARK_IGNORE1(CursorDown, int32_t) QUILLMARK_IGNORE1(CursorForward, int32_t)
  QUILLMARK_IGNORE1(CursorBackwards, int32_t) QUILLMARK_IGNORE0(CursorHome) QUILLMARK_IGNORE0(Index)
  QUILLMARK_IGNORE0(ReverseIndex) QUILLMARK_IGNORE0(NextLine) QUILLMARK_IGNORE0(LocalEchoOff)
  QUILLMARK_IGNORE0(Commit)
#undef QUILLMARK_IGNORE0
#undef QUILLMARK_IGNORE1
  void CursorAddress(int32_t, int32_t) override {}

 private:
  quillmark::Keymap keymap_;
};

// Members are built in the order they are declared and destroyed in reverse. The screen is built
// from the link and the connection, so both must stay above it. The size is 4 rows of 10 columns,
// which the expected JSON and the grid in the second test rely on.
struct Model {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  Connection connection;
  WebScreen screen{link, connection, 4, 10};
};

TEST(WebScreen, SendsTheWholeScreenFirstThenOnlyTheChangedRunsNumbered) {
  Model m;
  // Nothing has been drawn yet, but the first Commit still sends a message, because the page has
  // nothing to apply changes to.
  m.screen.Commit();
  ASSERT_EQ(m.link->sent.size(), 1u);
  const std::string& whole = m.link->sent[0];
  // `rfind` with position 0 tries only the start of the string, so a result of 0 means the message
  // begins with this text. A blank row is sent as ten spaces, not as an empty string.
  EXPECT_EQ(whole.rfind("{\"screen\":{\"seq\":1,\"rows\":4,\"cols\":10,\"lines\":[\"          \",", 0), 0u) << whole;
  EXPECT_NE(whole.find("\"cursor\":{\"row\":1,\"col\":1},\"fields\":[]"), std::string::npos) << whole;
  // The doubled backslash makes the check look for the six characters of a JSON escape, not for a
  // raw control byte.
  EXPECT_NE(whole.find("\"Enter\":\"\\u000d\""), std::string::npos) << whole;
  EXPECT_NE(whole.find("\"F3\":\"\\u001bOR\""), std::string::npos) << whole;

  // Four cells are drawn from column 3: "ab" in reverse at 3 and 4, then two plain characters at 5
  // and 6, which leaves the cursor at column 7.
  m.screen.CursorAddress(2, 3);
  m.screen.RenderReverse();
  m.screen.Text("ab");
  m.screen.RenderNormal();
  m.screen.Text("\xE9\"");
  m.screen.Commit();
  ASSERT_EQ(m.link->sent.size(), 2u);
  // Neighbouring cells make one run even where the video changes. `attrs` has one digit a cell: 8
  // for the two reversed ones and 0 for the two plain ones, hence "8800".
  EXPECT_EQ(m.link->sent[1],
            "{\"changes\":{\"seq\":2,\"cells\":[{\"row\":2,\"col\":3,\"text\":\"ab\\u00e9\\\"\",\"attrs\":\"8800\"}],"
            "\"cursor\":{\"row\":2,\"col\":7}}}");
  // Nothing changed: nothing sent, and no number used up.
  m.screen.Commit();
  EXPECT_EQ(m.link->sent.size(), 2u);
  // A move alone is a change too. It goes out with an empty cell list, and its number is 3 because
  // the idle Commit above took none.
  m.screen.CursorHome();
  m.screen.Commit();
  EXPECT_EQ(m.link->sent.back(), "{\"changes\":{\"seq\":3,\"cells\":[],\"cursor\":{\"row\":1,\"col\":1}}}");
  // The page missed one: the whole screen again, numbered on.
  m.link->OnResend();
  // The resend goes out without a Commit and takes the next number, 4, so the page can carry on
  // counting from it.
  EXPECT_EQ(m.link->sent.back().rfind("{\"screen\":{\"seq\":4,", 0), 0u);
  // Row 2 in full: two blanks, the four drawn characters and four blanks make the ten columns.
  EXPECT_NE(m.link->sent.back().find("\"  ab\\u00e9\\\"    \""), std::string::npos) << m.link->sent.back();
  // A closed link is sent nothing.
  m.link->open = false;
  // The count stays at the four messages sent before the link closed.
  m.screen.Text("x");
  m.screen.Commit();
  EXPECT_EQ(m.link->sent.size(), 4u);
}

// The same drawing on the model and, as the VT100 writer's bytes, on the
// console's screen: cell for cell and the cursor, for every operation.
TEST(WebScreen, ShowsWhatTheTerminalShowsForTheSameDrawing) {
  using Draw = std::function<void(IClient&)>;
  // `what` goes into the failure messages, since the cases share the same checks.
  struct Case {
    const char* what;
    Draw draw;
  };
  // Gives each row its own letter, "b" in row 1 to "e" in row 4, so a row that has scrolled to the
  // wrong place shows. Each row is addressed afresh, so the wrap at column 10 does not decide
  // where the next one starts.
  const auto fill = [](IClient& c) {
    for (int r = 1; r <= 4; ++r) {
      c.CursorAddress(r, 1);
      c.Text(std::string(10, static_cast<char>('a' + r)));
    }
  };
  // No case states its expected picture: the grid's result is the measure. In the escape cases a
  // literal such as "\x1b" "Dx" is split because D, E and c are hex digits, and the compiler would
  // read them as part of the \x escape. M and Z are not, so those stay joined.
  const std::vector<Case> cases = {
      {"text wraps after the last column", [](IClient& c) { c.CursorAddress(1, 8); c.Text("abcdef"); }},
      {"text scrolls at the bottom", [&](IClient& c) { fill(c); c.CursorAddress(4, 9); c.Text("xyz"); }},
      {"controls in text", [](IClient& c) { c.Text("ab\r\ncd\tx\by"); }},
      {"a mode in text shows nothing", [](IClient& c) { c.Text("a\x1b[?7hb\x1bZd"); }},
      {"escapes in text that move or reset", [&](IClient& c) { fill(c); c.CursorAddress(4, 2); c.Text("\x1b" "Dx\x1bMy\x1b" "Ez\x1b" "c!"); }},
      {"erase screen in reverse", [&](IClient& c) { fill(c); c.RenderReverse(); c.EraseScreen(); c.Text("q"); }},
      {"erase line, chars, delete chars",
       [&](IClient& c) {
         fill(c);
         c.CursorAddress(1, 3);
         c.EraseCurrentLine();
         c.CursorAddress(2, 3);
         c.EraseChars(4);
         c.CursorAddress(3, 2);
         c.DeleteChars(3);
         c.CursorAddress(4, 9);
         // Only columns 9 and 10 are left in the row, so a count of 9 runs past its end.
         c.DeleteChars(9);
       }},
      {"moves clamp at the edges",
       [](IClient& c) {
         // Both numbers lie outside the 4 by 10 screen, and the moves below also ask for more than
         // there is room for.
         c.CursorAddress(9, 99);
         c.Text("z");
         c.CursorUp(9);
         c.CursorBackwards(3);
         c.Text("y");
         c.CursorDown(1);
         c.CursorForward(2);
         c.Text("w");
       }},
      {"index, reverse index, next line",
       [&](IClient& c) {
         // The rows must be filled first, or the scrolling would not show: ReverseIndex is called
         // on the top row, Index on the bottom one.
         fill(c);
         c.CursorAddress(1, 4);
         c.ReverseIndex();
         c.Text("r");
         c.CursorAddress(4, 2);
         c.Index();
         c.Text("i");
         c.NextLine();
         c.Text("n");
       }},
      {"video", [](IClient& c) { c.RenderBold(); c.Text("b"); c.RenderUnderline(); c.RenderBlinking(); c.Text("u"); c.RenderNormal(); c.Text("n"); }},
      {"printed text is not shown", [](IClient& c) { c.PrintOn(); c.Text("paper"); c.PrintOff(); c.Text("s"); }},
      {"reset", [&](IClient& c) { fill(c); c.RenderBold(); c.Reset(); c.Text("k"); }},
  };
  // Model, writer and grid are new for each case, so video, cursor or printing state left by one
  // cannot reach the next.
  for (const Case& c : cases) {
    Model m;
    VT100 writer;
    // Must match the size in Model, or text would wrap and scroll at different places.
    ScreenGrid grid(4, 10);
    // Passes each drawing call to the model and then to the writer, so both get the same sequence.
    // A new case that uses a call left empty here would compare nothing for it.
    struct Both final : IClient {
      WebScreen& web;
      VT100& out;
      Both(WebScreen& w, VT100& o) : web(w), out(o) {}
      quillmark::Terminal* Terminal() const override { return nullptr; }
      const quillmark::Keymap& Keymap() const override { return web.Keymap(); }
      void ClearOutputBuffer() override {}
      void Text(std::string_view t) override { web.Text(t), out.Text(t); }
      void Bell() override {}
      void Reset() override { web.Reset(), out.Reset(); }
      void KeyboardLock() override {}
      void KeyboardUnlock() override {}
      void EraseScreen() override { web.EraseScreen(), out.EraseScreen(); }
      void EraseCurrentLine() override { web.EraseCurrentLine(), out.EraseCurrentLine(); }
      void EraseChars(int32_t n) override { web.EraseChars(n), out.EraseChars(n); }
      void DeleteChars(int32_t n) override { web.DeleteChars(n), out.DeleteChars(n); }
      void RenderNormal() override { web.RenderNormal(), out.RenderNormal(); }
      void RenderBold() override { web.RenderBold(), out.RenderBold(); }
      void RenderUnderline() override { web.RenderUnderline(), out.RenderUnderline(); }
      void RenderBlinking() override { web.RenderBlinking(), out.RenderBlinking(); }
      void RenderReverse() override { web.RenderReverse(), out.RenderReverse(); }
      void PrintOn() override { web.PrintOn(), out.PrintOn(); }
      void PrintOff() override { web.PrintOff(), out.PrintOff(); }
      void CursorUp(int32_t n) override { web.CursorUp(n), out.CursorUp(n); }
      void CursorDown(int32_t n) override { web.CursorDown(n), out.CursorDown(n); }
      void CursorForward(int32_t n) override { web.CursorForward(n), out.CursorForward(n); }
      void CursorBackwards(int32_t n) override { web.CursorBackwards(n), out.CursorBackwards(n); }
      void CursorAddress(int32_t r, int32_t k) override { web.CursorAddress(r, k), out.CursorAddress(r, k); }
      void CursorHome() override { web.CursorHome(), out.CursorHome(); }
      void Index() override { web.Index(), out.Index(); }
      void ReverseIndex() override { web.ReverseIndex(), out.ReverseIndex(); }
      void NextLine() override { web.NextLine(), out.NextLine(); }
      void LocalEchoOff() override {}
      void Commit() override {}
    } both(m.screen, writer);
    c.draw(both);
    // The grid gets the whole case's bytes at once, after the drawing is done. The model is read
    // directly through Line, so no Commit is needed.
    grid.Feed(writer.OutputBuffer());
    // Rows count from 1 on both sides. EXPECT lets the remaining rows and cases run after a
    // mismatch.
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(m.screen.Line(r), grid.Line(r)) << c.what << ", row " << r;
    EXPECT_EQ(m.screen.CursorRow(), grid.CursorRow()) << c.what;
    EXPECT_EQ(m.screen.CursorCol(), grid.CursorCol()) << c.what;
  }
}

}  // namespace
}  // namespace quillmark
