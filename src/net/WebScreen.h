#pragma once
// What a web terminal is shown: the session's screen as cells (text and
// video), the cursor and the entry fields, kept from the drawing calls
// themselves, never from escape sequences. Each commit sends the page what
// changed since the last one, numbered, so the page can tell a gap and ask
// for the whole screen again.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/IClient.h"
#include "common/JsonText.h"
#include "link/ByteStream.h"

namespace quillmark {

// A link that carries the screen model, message by message (a WebSocket):
// each Send is one message; Read gives the bytes of the keys typed.
class ScreenLink : public ByteStream {
 public:
  // The page asked for the whole screen.
  std::function<void()> OnResend;
  // A link that got no terminal ID: the page shows `text`, then the link
  // closes.
  virtual void Refuse(std::string_view text) = 0;
};

class WebScreen final : public IClient {
 public:
  static constexpr uint8_t kBold = 1;
  static constexpr uint8_t kUnderline = 2;
  static constexpr uint8_t kBlink = 4;
  static constexpr uint8_t kReverse = 8;

  // `connection` is the session's terminal connection: its session and keymap.
  WebScreen(std::shared_ptr<ScreenLink> link, const IClient& connection, int rows, int cols);
  ~WebScreen() override;
  WebScreen(const WebScreen&) = delete;
  WebScreen& operator=(const WebScreen&) = delete;

  quillmark::Terminal* Terminal() const override { return connection_.Terminal(); }
  const quillmark::Keymap& Keymap() const override { return connection_.Keymap(); }
  void ClearOutputBuffer() override {}
  void Text(std::string_view text) override;
  void Bell() override {}
  void Reset() override;
  void KeyboardLock() override {}
  void KeyboardUnlock() override {}
  void EraseScreen() override;
  void EraseCurrentLine() override;
  void EraseChars(int32_t lChars) override;
  void DeleteChars(int32_t lChars) override;
  void RenderNormal() override { pen_ = 0; }
  void RenderBold() override { pen_ |= kBold; }
  void RenderUnderline() override { pen_ |= kUnderline; }
  void RenderBlinking() override { pen_ |= kBlink; }
  void RenderReverse() override { pen_ |= kReverse; }
  void PrintOn() override { printing_ = true; }
  void PrintOff() override { printing_ = false; }
  void CursorUp(int32_t lLines) override { MoveTo(row_ - std::max(lLines, 1), col_); }
  void CursorDown(int32_t lLines) override { MoveTo(row_ + std::max(lLines, 1), col_); }
  void CursorForward(int32_t lColumns) override { MoveTo(row_, col_ + std::max(lColumns, 1)); }
  void CursorBackwards(int32_t lColumns) override { MoveTo(row_, col_ - std::max(lColumns, 1)); }
  void CursorAddress(int32_t lLine, int32_t lColumn) override { MoveTo(std::max(lLine, 1), std::max(lColumn, 1)); }
  void CursorHome() override { MoveTo(1, 1); }
  void Index() override;
  void ReverseIndex() override;
  void NextLine() override;
  void LocalEchoOff() override {}
  // Sends what changed (the whole screen first and after a resend).
  void Commit() override;

  // The screen as the page has it after the last commit: a row, and the
  // cursor (1-based).
  std::string Line(int row) const;
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }

 private:
  struct Cell {
    char ch = ' ';
    uint8_t attrs = 0;
    bool operator==(const Cell&) const = default;
  };
  Cell& At(int row, int col);
  const Cell& At(int row, int col) const;
  Cell Blank() const { return Cell{' ', pen_}; }
  void Print(char c);
  void Control(unsigned char c);
  void MoveTo(int row, int col);
  void LineFeed();
  void ReverseLineFeed();
  std::string Fields() const;
  std::string Keys() const;
  // `fields` is what Fields() gives now.
  std::string WholeScreen(const std::string& fields) const;
  // Empty when nothing changed.
  std::string Changes(const std::string& fields) const;

  std::shared_ptr<ScreenLink> link_;
  const IClient& connection_;
  int rows_, cols_;
  std::vector<Cell> cells_, sent_;
  int row_ = 1, col_ = 1;
  bool wrapPending_ = false;
  uint8_t pen_ = 0;
  bool printing_ = false;
  // An escape sequence inside text (an initialization string) is passed over.
  int escape_ = 0;
  bool whole_ = true;
  uint64_t sequence_ = 0;
  int sentRow_ = 0, sentCol_ = 0;
  std::string sentFields_;
};

}  // namespace quillmark
