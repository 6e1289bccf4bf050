#pragma once
// The client of a session whose terminal is away: drawing goes nowhere and
// nothing fails for want of a connection.

#include <memory>

#include "client/IClient.h"
#include "client/Keymap.h"

namespace quillmark {

class OfflineClient final : public IClient {
 public:
  // Built on the first call and shared by all callers; the overrides change no member, so sessions
  // cannot affect each other through it.
  static OfflineClient& Instance() {
    static OfflineClient client;
    return client;
  }

  OfflineClient() = default;
  // Keys mean what they mean with `keymap` (a standby applies its active's
  // keys so).
  explicit OfflineClient(std::shared_ptr<const quillmark::Keymap> keymap) : keys_(std::move(keymap)) {}

  quillmark::Terminal* Terminal() const override { return nullptr; }
  const quillmark::Keymap& Keymap() const override { return keys_ ? *keys_ : keymap_; }
  void ClearOutputBuffer() override {}
  void Text(std::string_view) override {}
  void Bell() override {}
  void Reset() override {}
  void KeyboardLock() override {}
  void KeyboardUnlock() override {}
  void EraseScreen() override {}
  void EraseCurrentLine() override {}
  void EraseChars(int32_t) override {}
  void DeleteChars(int32_t) override {}
  void RenderNormal() override {}
  void RenderBold() override {}
  void RenderUnderline() override {}
  void RenderBlinking() override {}
  void RenderReverse() override {}
  void PrintOn() override {}
  void PrintOff() override {}
  void CursorUp(int32_t) override {}
  void CursorDown(int32_t) override {}
  void CursorForward(int32_t) override {}
  void CursorBackwards(int32_t) override {}
  void CursorAddress(int32_t, int32_t) override {}
  void CursorHome() override {}
  void Index() override {}
  void ReverseIndex() override {}
  void NextLine() override {}
  void LocalEchoOff() override {}
  void Commit() override {}

 private:
  quillmark::Keymap keymap_;
  std::shared_ptr<const quillmark::Keymap> keys_;
};

}  // namespace quillmark
