#pragma once
// The drawing half that every client with a VT100 writer shares: each
// operation goes to the writer of the same name, and the keymap is the one
// it was given. What differs between clients (where Commit sends the bytes,
// which session they draw for) is the subclass's.

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/IClient.h"
#include "client/Keymap.h"
#include "client/VT100.h"

namespace quillmark {

class DrawingClient : public IClient {
 public:
  const quillmark::Keymap& Keymap() const override { return *keymap_; }
  void ClearOutputBuffer() override { Out().ClearOutputBuffer(); }
  void Text(std::string_view text) override { Out().Text(text); }
  void Bell() override { Out().Bell(); }
  void Reset() override { Out().Reset(); }
  void KeyboardLock() override { Out().KeyboardLock(); }
  void KeyboardUnlock() override { Out().KeyboardUnlock(); }
  void EraseScreen() override { Out().EraseScreen(); }
  void EraseCurrentLine() override { Out().EraseCurrentLine(); }
  void EraseChars(int32_t lChars) override { Out().EraseChars(lChars); }
  void DeleteChars(int32_t lChars) override { Out().DeleteChars(lChars); }
  void RenderNormal() override { Out().RenderNormal(); }
  void RenderBold() override { Out().RenderBold(); }
  void RenderUnderline() override { Out().RenderUnderline(); }
  void RenderBlinking() override { Out().RenderBlinking(); }
  void RenderReverse() override { Out().RenderReverse(); }
  void PrintOn() override { Out().PrintOn(); }
  void PrintOff() override { Out().PrintOff(); }
  void CursorUp(int32_t lLines) override { Out().CursorUp(lLines); }
  void CursorDown(int32_t lLines) override { Out().CursorDown(lLines); }
  void CursorForward(int32_t lColumns) override { Out().CursorForward(lColumns); }
  void CursorBackwards(int32_t lColumns) override { Out().CursorBackwards(lColumns); }
  void CursorAddress(int32_t lLine, int32_t lColumn) override { Out().CursorAddress(lLine, lColumn); }
  void CursorHome() override { Out().CursorHome(); }
  void Index() override { Out().Index(); }
  void ReverseIndex() override { Out().ReverseIndex(); }
  void NextLine() override { Out().NextLine(); }
  void LocalEchoOff() override { Out().LocalEchoOff(); }

 protected:
  // Throws once the writer is gone (a connection that has ended), so a late
  // draw is an error the caller's trap reports, not a crash.
  VT100& Out() {
    if (!mobjVT100) [[unlikely]]
      NoWriter();
    return *mobjVT100;
  }

  // Set by the subclass: a connection makes its writer when it starts and
  // gives it up when it ends (released later, as a key handler may still be
  // running in it).
  std::unique_ptr<VT100> mobjVT100;
  std::shared_ptr<const quillmark::Keymap> keymap_;

 private:
  [[noreturn]] static void NoWriter();
};

}  // namespace quillmark
