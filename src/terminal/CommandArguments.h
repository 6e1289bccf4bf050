#pragma once
// Reading the arguments of a host command string: one-character digits,
// character codes and counted text.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Error.h"
#include "common/modNetUtils.h"

namespace quillmark {

// The digit argument at `pos`; fails when the string ends before it.
// Positions in the texts count from 1, as the host's command strings do.
inline Error ArgumentMissing(std::string_view text, size_t pos) {
  return Error::InvalidArgument("the command string ends at position " + std::to_string(text.size()) +
                                ", before the argument at position " + std::to_string(pos + 1));
}

inline int32_t DigitAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) throw ArgumentMissing(text, pos);
  return CharToNumber(text.substr(pos, 1));
}

// The code argument at `pos`: the character's code itself.
inline int32_t CodeAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) throw ArgumentMissing(text, pos);
  return static_cast<unsigned char>(text[pos]);
}

// `length` characters from `pos`, shortened to what the string holds; a
// negative length fails.
inline std::string_view TextAt(std::string_view text, size_t pos, int32_t length) {
  if (length < 0)
    throw Error::InvalidArgument("the text length at position " + std::to_string(pos) + " is negative (" +
                                 std::to_string(length) + ")");
  if (pos >= text.size()) return {};
  return text.substr(pos, static_cast<size_t>(length));
}

}  // namespace quillmark
