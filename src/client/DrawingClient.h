#pragma once
// The drawing half that every client with a VT100 writer shares: each
// operation goes to the writer of the same name, and the keymap is the one
// it was given. What differs between clients (where Commit sends the bytes,
// which session they draw for) is the subclass's. A screen model, when
// one is set, is told every operation as well.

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
  void Text(std::string_view text) override { Out().Text(text); if (model_) model_->Text(text); }
  void Bell() override { Out().Bell(); if (model_) model_->Bell(); }
  void Reset() override { Out().Reset(); if (model_) model_->Reset(); }
  void KeyboardLock() override { Out().KeyboardLock(); if (model_) model_->KeyboardLock(); }
  void KeyboardUnlock() override { Out().KeyboardUnlock(); if (model_) model_->KeyboardUnlock(); }
  void EraseScreen() override { Out().EraseScreen(); if (model_) model_->EraseScreen(); }
  void EraseCurrentLine() override { Out().EraseCurrentLine(); if (model_) model_->EraseCurrentLine(); }
  void EraseChars(int32_t lChars) override { Out().EraseChars(lChars); if (model_) model_->EraseChars(lChars); }
  void DeleteChars(int32_t lChars) override { Out().DeleteChars(lChars); if (model_) model_->DeleteChars(lChars); }
  void RenderNormal() override { Out().RenderNormal(); if (model_) model_->RenderNormal(); }
  void RenderBold() override { Out().RenderBold(); if (model_) model_->RenderBold(); }
  void RenderUnderline() override { Out().RenderUnderline(); if (model_) model_->RenderUnderline(); }
  void RenderBlinking() override { Out().RenderBlinking(); if (model_) model_->RenderBlinking(); }
  void RenderReverse() override { Out().RenderReverse(); if (model_) model_->RenderReverse(); }
  void PrintOn() override { Out().PrintOn(); if (model_) model_->PrintOn(); }
  void PrintOff() override { Out().PrintOff(); if (model_) model_->PrintOff(); }
  void CursorUp(int32_t lLines) override { Out().CursorUp(lLines); if (model_) model_->CursorUp(lLines); }
  void CursorDown(int32_t lLines) override { Out().CursorDown(lLines); if (model_) model_->CursorDown(lLines); }
  void CursorForward(int32_t lColumns) override { Out().CursorForward(lColumns); if (model_) model_->CursorForward(lColumns); }
  void CursorBackwards(int32_t lColumns) override { Out().CursorBackwards(lColumns); if (model_) model_->CursorBackwards(lColumns); }
  void CursorAddress(int32_t lLine, int32_t lColumn) override { Out().CursorAddress(lLine, lColumn); if (model_) model_->CursorAddress(lLine, lColumn); }
  void CursorHome() override { Out().CursorHome(); if (model_) model_->CursorHome(); }
  void Index() override { Out().Index(); if (model_) model_->Index(); }
  void ReverseIndex() override { Out().ReverseIndex(); if (model_) model_->ReverseIndex(); }
  void NextLine() override { Out().NextLine(); if (model_) model_->NextLine(); }
  void LocalEchoOff() override { Out().LocalEchoOff(); if (model_) model_->LocalEchoOff(); }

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
  // Told every drawing operation too, when set: a web terminal's screen
  // model, which its page is drawn from instead of the escape sequences.
  std::unique_ptr<IClient> model_;

 private:
  [[noreturn]] static void NoWriter();
};

}  // namespace quillmark
