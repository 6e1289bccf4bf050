#pragma once
// Bytes as a JSON string, each byte one character (Latin-1): what a web
// terminal's page and its WebSocket exchange. In a header, so a peer that
// links none of the layers (the end-to-end tests' page) writes the same.

#include <string>
#include <string_view>

namespace quillmark {

inline void AppendJsonText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
}

}  // namespace quillmark
