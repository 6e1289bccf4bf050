#pragma once
// VT100/VT220 terminal writer: turns drawing operations into escape
// sequences appended to OutputBuffer. The owner sends the buffer and clears
// it; this class never touches a socket. The input half is the parser it
// derives from; the output half needs no set-up, so a bare VT100 builds
// output.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/VT100Input.h"

namespace quillmark {

class VT100 : public VT100Input {
 public:
  const std::string& OutputBuffer() const { return outputBuffer_; }

  // Keeps the buffer's capacity, so a session's steady drawing does not
  // allocate; after a large screen it gives the room back.
  void ClearOutputBuffer() {
    if (outputBuffer_.capacity() > kKeptOutputCapacity)
      std::string().swap(outputBuffer_);
    else
      outputBuffer_.clear();
  }
  static constexpr size_t kKeptOutputCapacity = 64u << 10;
  void Text(std::string_view text) { outputBuffer_.append(text); }
  void Bell() { outputBuffer_.push_back('\x07'); }
  void Reset() { Escape("c"); }
  void KeyboardLock() { Escape("[2h"); }
  void KeyboardUnlock() { Escape("[2l"); }
  void EraseScreen() { Escape("[2J"); }
  void EraseCurrentLine() { Escape("[2K"); }
  void EraseChars(int32_t lChars) { Csi(lChars, 'X'); }
  void DeleteChars(int32_t lChars) { Csi(lChars, 'P'); }
  void RenderNormal() { Escape("[0m"); }
  void RenderBold() { Escape("[1m"); }
  void RenderUnderline() { Escape("[4m"); }
  void RenderBlinking() { Escape("[5m"); }
  void RenderReverse() { Escape("[7m"); }
  void PrintOn() { Escape("[5i"); }
  void PrintOff() { Escape("[4i"); }
  void CursorUp(int32_t lLines) { Csi(lLines, 'A'); }
  void CursorDown(int32_t lLines) { Csi(lLines, 'B'); }
  void CursorForward(int32_t lColumns) { Csi(lColumns, 'C'); }
  void CursorBackwards(int32_t lColumns) { Csi(lColumns, 'D'); }
  void CursorAddress(int32_t lLine, int32_t lColumn);
  void CursorHome() { Escape("[H"); }
  void Index() { Escape("D"); }
  void ReverseIndex() { Escape("M"); }
  void NextLine() { Escape("E"); }
  void LocalEchoOff() { Escape("[12h"); }

 private:
  void Escape(std::string_view rest);
  void Csi(int32_t n, char final);
  void Number(int32_t n);

  std::string outputBuffer_;
};

}  // namespace quillmark
