/*
 * Turns drawing calls into terminal bytes held in memory, so that code written for IClient can
 * draw without a connection. The drawing calls go straight to one VT100 object, and Output reads
 * what it has gathered. RedrawSession shows the intended use: make a client, let the session draw
 * on it, and take the bytes before the client goes.
 */
#pragma once
// A client that only draws into a buffer: for a screen drawn afresh, away
// from any connection. Commit sends nothing; the owner reads the bytes.

#include <string>

#include "client/IClient.h"
#include "client/Keymap.h"
#include "client/VT100.h"

namespace quillmark {

class BufferClient final : public IClient {
 public:
  // Returns a reference, so copy the bytes before this client is destroyed, as RedrawSession does
  // by returning a string.
  const std::string& Output() const { return vt100_.OutputBuffer(); }

  // No session stands behind this client, so drawing code must not count on getting one. The
  // return type is qualified because the method's name hides the class's within this class.
  quillmark::Terminal* Terminal() const override { return nullptr; }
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
  void CursorAddress(int32_t lLine, int32_t lColumn) override { vt100_.CursorAddress(lLine, lColumn); }
  void CursorHome() override { vt100_.CursorHome(); }
  void Index() override { vt100_.Index(); }
  void ReverseIndex() override { vt100_.ReverseIndex(); }
  void NextLine() override { vt100_.NextLine(); }
  void LocalEchoOff() override { vt100_.LocalEchoOff(); }
  // The bytes stay in the buffer, so what is drawn before and after a Commit comes out in one
  // piece.
  void Commit() override {}

 private:
  VT100 vt100_;
  // Nothing here loads a table, so its ID and key sequences stay empty; it gives Keymap()
  // something to refer to.
  quillmark::Keymap keymap_;
};

}  // namespace quillmark
