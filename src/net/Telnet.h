#pragma once
// One live connection from a terminal: draws for its session through the
// VT100 writer and commits to its byte stream, and turns received bytes into
// the session's key calls. What carries the bytes is the stream's business.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/IClient.h"
#include "client/VT100.h"
#include "link/ByteStream.h"
#include "common/Trace.h"

namespace quillmark {

class ISessionOwner;
class SnapshotReader;
class SnapshotWriter;
class Keymap;


class Telnet final : public IClient, private VT100Events {
 public:
  Telnet();
  ~Telnet() override;

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                  std::shared_ptr<ByteStream> stream, ISessionOwner* owner,
                  std::shared_ptr<const quillmark::Keymap> keymap, char passwordMask);
  // Binds the session and stamps its last activity.
  void Terminal(quillmark::Terminal* terminal);
  void Terminate();
  // A live upgrade: what the connection itself holds (the input parser's
  // pending sequence, when it connected), written and read back.
  void Save(SnapshotWriter& out) const;
  void Restore(SnapshotReader& in);
  ByteStream* Stream() const { return mobjSocket.get(); }
  // A link that shows the screen model rather than the terminal's bytes (a
  // web terminal): everything drawn goes to `model` too, and a commit sends
  // the model's changes instead of the bytes, which are still traced and
  // tapped as a terminal's.
  void Model(std::unique_ptr<IClient> model) { model_ = std::move(model); }
  // Bytes from elsewhere (the console) taken as if the terminal had typed them.
  void Typed(std::string_view data);
  const std::string& RemoteAddress() const;
  std::chrono::system_clock::time_point ConnectedAt() const { return connectedAt_; }

  quillmark::Terminal* Terminal() const override { return terminal_; }
  uint64_t Serial() const { return serial_; }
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
  void Commit() override;

 private:
  VT100& Out();
  quillmark::Terminal& Session();
  void mobjSocket_Receive();
  void mobjSocket_Close();
  void mobjVT100_evtFunctionKey(int32_t FunctionKey) override;
  void mobjVT100_evtKeyPress(std::string_view Character) override;
  void mobjVT100_evtUpKey() override;
  void mobjVT100_evtDownKey() override;
  void mobjVT100_evtLeftKey() override;
  void mobjVT100_evtRightKey() override;
  char SecretMask() override;

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  ISessionOwner* owner_ = nullptr;
  char passwordMask_ = '*';
  quillmark::Terminal* terminal_ = nullptr;
  std::shared_ptr<const quillmark::Keymap> keymap_;
  std::shared_ptr<ByteStream> mobjSocket;
  std::unique_ptr<VT100> mobjVT100;
  std::unique_ptr<IClient> model_;
  // Tells this connection's output from a later one's, for a console that watches.
  const uint64_t serial_ = ++serials_;
  static inline uint64_t serials_ = 0;
  std::chrono::system_clock::time_point connectedAt_ = std::chrono::system_clock::now();
};

}  // namespace quillmark
