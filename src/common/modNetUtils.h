#pragma once
// The one-character numbers of the host protocol.

#include <cstdint>
#include <string_view>

namespace quillmark {

// Code of the first character minus the code of "0"; fails on empty text.
int16_t CharToNumber(std::string_view text);
// The character whose code is the code of "0" plus n; fails outside 0..255.
char NumberToChar(int32_t n);

}  // namespace quillmark
