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
#include "common/ByteStream.h"
#include "common/Trace.h"

namespace quillmark {

class ISessionOwner;
class SnapshotCarrier;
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
  // pending sequence, when it connected), carried either way
  // (net/SessionsSnapshot.cpp).
  void Carry(SnapshotCarrier& carry);
  ByteStream* Stream() const { return mobjSocket.get(); }
  // Bytes from elsewhere (the console) taken as if the terminal had typed them.
  void Typed(std::string_view data);
  const std::string& RemoteAddress() const;
  std::chrono::system_clock::time_point ConnectedAt() const { return connectedAt_; }

  quillmark::Terminal* Terminal() const override { return terminal_; }
  uint64_t Serial() const { return serial_; }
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
  // Tells this connection's output from a later one's, for a console that watches.
  const uint64_t serial_ = ++serials_;
  static inline uint64_t serials_ = 0;
  std::chrono::system_clock::time_point connectedAt_ = std::chrono::system_clock::now();
};

}  // namespace quillmark
