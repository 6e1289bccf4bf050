/*
 * Converts between a number and the character that lies that far from "0": 7 pairs with "7", 10
 * with ":".
 */
#include "common/modNetUtils.h"

#include <string>

#include "common/Error.h"

namespace quillmark {

int16_t CharToNumber(std::string_view text) {
  if (text.empty()) throw Error::InvalidArgument("no character to read as a one-character number");
  return static_cast<int16_t>(static_cast<unsigned char>(text[0]) - '0');
}

char NumberToChar(int32_t n) {
  // Added in 64 bits, so a large n cannot overflow before the range check.
  const int64_t code = int64_t{'0'} + n;
  if (code < 0 || code > 255)
    throw Error::InvalidArgument(std::to_string(n) + " has no one-character form (-48 to 207 have one)");
  return static_cast<char>(static_cast<unsigned char>(code));
}

}  // namespace quillmark
