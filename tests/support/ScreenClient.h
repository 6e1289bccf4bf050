#pragma once
// A client for screen-model tests: every operation goes to a real VT100
// writer; Commit records the bytes and feeds them to a VT220 emulator, so a
// test can assert both the exact bytes and what the operator sees.

#include <string>
#include <string_view>

#include "client/IClient.h"
#include "client/Keymap.h"
#include "client/VT100.h"
#include "support/VTermScreen.h"

namespace quillmark::testing {

class ScreenClient : public IClient {
 public:
  // The keymap is the built-in VT220 table unless a test changes it.
  explicit ScreenClient(int rows = 24, int cols = 80);

  quillmark::Terminal* Terminal() const override { return terminal_; }
  const quillmark::Keymap& Keymap() const override { return keymap_; }
  void ClearOutputBuffer() override { vt100_.ClearOutputBuffer(); }
  void Text(std::string_view text) override { vt100_.Text(text); }
  void Bell() override { vt100_.Bell(); }
  void Reset() override { vt100_.Reset(); }
  void KeyboardLock() override { vt100_.KeyboardLock(); }
  void KeyboardUnlock() override { vt100_.KeyboardUnlock(); }
  void EraseScreen() override { vt100_.EraseScreen(); }
  void EraseCurrentLine() override { vt100_.EraseCurrentLine(); }
  void EraseChars(int32_t lChars) override { vt100_.EraseChars(lChars); }
  void DeleteChars(int32_t lChars) override { vt100_.DeleteChars(lChars); }
  void RenderNormal() override { vt100_.RenderNormal(); }
  void RenderBold() override { vt100_.RenderBold(); }
  void RenderUnderline() override { vt100_.RenderUnderline(); }
  void RenderBlinking() override { vt100_.RenderBlinking(); }
  void RenderReverse() override { vt100_.RenderReverse(); }
  void PrintOn() override { vt100_.PrintOn(); }
  void PrintOff() override { vt100_.PrintOff(); }
  void CursorUp(int32_t lLines) override { vt100_.CursorUp(lLines); }
  void CursorDown(int32_t lLines) override { vt100_.CursorDown(lLines); }
  void CursorForward(int32_t lColumns) override { vt100_.CursorForward(lColumns); }
  void CursorBackwards(int32_t lColumns) override { vt100_.CursorBackwards(lColumns); }
  void CursorAddress(int32_t lLine, int32_t lColumn) override {
    vt100_.CursorAddress(lLine, lColumn);
  }
  void CursorHome() override { vt100_.CursorHome(); }
  void Index() override { vt100_.Index(); }
  void ReverseIndex() override { vt100_.ReverseIndex(); }
  void NextLine() override { vt100_.NextLine(); }
  void LocalEchoOff() override { vt100_.LocalEchoOff(); }
  void Commit() override;

  // Bytes buffered and not yet committed.
  const std::string& Pending() const { return vt100_.OutputBuffer(); }
  // Commits what is pending and returns it: for parts that never commit.
  std::string Flush();
  // Every committed byte since the start or the last TakeCommitted.
  const std::string& Committed() const { return committed_; }
  std::string TakeCommitted();
  int Commits() const { return commits_; }

  quillmark::Keymap& MutableKeymap() { return keymap_; }
  void SetTerminal(quillmark::Terminal* terminal) { terminal_ = terminal; }
  VTermScreen& Screen() { return screen_; }

 private:
  VT100 vt100_;
  quillmark::Keymap keymap_;
  quillmark::Terminal* terminal_ = nullptr;
  VTermScreen screen_;
  std::string committed_;
  int commits_ = 0;
};

}  // namespace quillmark::testing
