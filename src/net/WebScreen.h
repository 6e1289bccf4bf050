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

#include "client/CellGrid.h"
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
  static constexpr uint8_t kBold = CellGrid::kBold;
  static constexpr uint8_t kUnderline = CellGrid::kUnderline;
  static constexpr uint8_t kBlink = CellGrid::kBlink;
  static constexpr uint8_t kReverse = CellGrid::kReverse;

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
  void RenderNormal() override { grid_.pen = 0; }
  void RenderBold() override { grid_.pen |= kBold; }
  void RenderUnderline() override { grid_.pen |= kUnderline; }
  void RenderBlinking() override { grid_.pen |= kBlink; }
  void RenderReverse() override { grid_.pen |= kReverse; }
  void PrintOn() override { grid_.printing = true; }
  void PrintOff() override { grid_.printing = false; }
  void CursorUp(int32_t lLines) override { grid_.MoveTo(CursorRow() - std::max(lLines, 1), CursorCol()); }
  void CursorDown(int32_t lLines) override { grid_.MoveTo(CursorRow() + std::max(lLines, 1), CursorCol()); }
  void CursorForward(int32_t lColumns) override { grid_.MoveTo(CursorRow(), CursorCol() + std::max(lColumns, 1)); }
  void CursorBackwards(int32_t lColumns) override { grid_.MoveTo(CursorRow(), CursorCol() - std::max(lColumns, 1)); }
  void CursorAddress(int32_t lLine, int32_t lColumn) override {
    grid_.MoveTo(std::max(lLine, 1), std::max(lColumn, 1));
  }
  void CursorHome() override { grid_.MoveTo(1, 1); }
  void Index() override;
  void ReverseIndex() override;
  void NextLine() override;
  void LocalEchoOff() override {}
  // Sends what changed (the whole screen first and after a resend).
  void Commit() override;

  // The screen as the page has it after the last commit: a row, and the
  // cursor (1-based).
  std::string Line(int row) const { return grid_.Line(row); }
  int CursorRow() const { return grid_.CursorRow(); }
  int CursorCol() const { return grid_.CursorCol(); }

 private:
  std::string Fields() const;
  std::string Keys() const;
  // `fields` is what Fields() gives now.
  std::string WholeScreen(const std::string& fields) const;
  // Empty when nothing changed.
  std::string Changes(const std::string& fields) const;

  std::shared_ptr<ScreenLink> link_;
  const IClient& connection_;
  int rows_, cols_;
  CellGrid grid_;
  std::vector<CellGrid::Cell> sent_;
  // An escape sequence inside text (an initialization string) is passed over.
  int escape_ = 0;
  bool whole_ = true;
  uint64_t sequence_ = 0;
  int sentRow_ = 0, sentCol_ = 0;
  std::string sentFields_;
};

}  // namespace quillmark
