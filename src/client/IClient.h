/*
 * Separates what is drawn on a terminal from where the bytes go. A caller issues the operations in
 * the order the terminal should carry them out, then calls Commit. BufferClient implements it with
 * no connection, so a caller cannot assume that Commit delivers anything.
 */
#pragma once
// The drawing interface of one connected terminal. Every drawing operation
// only appends to a buffer; nothing reaches the terminal until Commit.

#include <cstdint>
#include <string_view>

namespace quillmark {

// Declarations are enough here, since both classes are used only by pointer or reference.
class Terminal;
class Keymap;

class IClient {
 public:
  // Lets an implementation be destroyed through an IClient pointer.
  virtual ~IClient() = default;

  // May be null, as it is for BufferClient.
  virtual quillmark::Terminal* Terminal() const = 0;
  virtual const quillmark::Keymap& Keymap() const = 0;
  virtual void ClearOutputBuffer() = 0;
  virtual void Text(std::string_view text) = 0;
  virtual void Bell() = 0;
  virtual void Reset() = 0;
  virtual void KeyboardLock() = 0;
  virtual void KeyboardUnlock() = 0;
  virtual void EraseScreen() = 0;
  virtual void EraseCurrentLine() = 0;
  virtual void EraseChars(int32_t lChars) = 0;
  virtual void DeleteChars(int32_t lChars) = 0;
  virtual void RenderNormal() = 0;
  virtual void RenderBold() = 0;
  virtual void RenderUnderline() = 0;
  virtual void RenderBlinking() = 0;
  virtual void RenderReverse() = 0;
  virtual void PrintOn() = 0;
  virtual void PrintOff() = 0;
  virtual void CursorUp(int32_t lLines) = 0;
  virtual void CursorDown(int32_t lLines) = 0;
  virtual void CursorForward(int32_t lColumns) = 0;
  virtual void CursorBackwards(int32_t lColumns) = 0;
  virtual void CursorAddress(int32_t lLine, int32_t lColumn) = 0;
  virtual void CursorHome() = 0;
  virtual void Index() = 0;
  virtual void ReverseIndex() = 0;
  virtual void NextLine() = 0;
  virtual void LocalEchoOff() = 0;
  virtual void Commit() = 0;
};

}  // namespace quillmark
