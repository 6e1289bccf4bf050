#include "client/VT100.h"

#include <charconv>

namespace quillmark {

void VT100::CursorAddress(int32_t lLine, int32_t lColumn) {
  Escape("[");
  Number(lLine);
  outputBuffer_.push_back(';');
  Number(lColumn);
  outputBuffer_.push_back('f');
}

void VT100::Escape(std::string_view rest) {
  outputBuffer_.push_back('\x1b');
  outputBuffer_.append(rest);
}

void VT100::Csi(int32_t n, char final) {
  Escape("[");
  Number(n);
  outputBuffer_.push_back(final);
}

// Arguments go out as given, no clamping: the terminal sees what the caller
// asked for.
void VT100::Number(int32_t n) {
  char digits[12];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  outputBuffer_.append(digits, end);
}

}  // namespace quillmark
