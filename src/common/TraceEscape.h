#pragma once
// The escapes that keep every trace entry one line of printable ASCII: CR,
// LF and TAB as \r \n \t, a backslash as \\, every other byte below 0x20,
// 0x7F and every byte from 0x80 as \x and two upper-case hex digits. The
// form is reversible. Run on the writer's thread as lines are formatted.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quillmark {

// Appends `bytes` escaped.
void AppendTraceEscaped(std::string& out, std::string_view bytes);
// Writes `bytes` escaped at `at`, which has room for four characters a
// byte; returns the end.
char* PutTraceEscaped(char* at, std::string_view bytes);

// Whether any of the 16 bytes at `p` needs an escape: below 0x20, a
// backslash, or from 0x7F. The same rule as the escapes' table, a block at
// a time (a test holds the two together).
inline bool NeedsTraceEscape16(const char* p) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  Bytes16 bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  // One unsigned compare for both ends of the printable range.
  const auto hits = ((bytes - 0x20) > 0x5E) | (bytes == '\\');
  uint64_t half[2];
  std::memcpy(half, &hits, sizeof half);
  return (half[0] | half[1]) != 0;
}

// Whether any of the `n` bytes at `p` needs an escape. The 16 bytes behind
// them must be room that may be written: they are filled with a plain byte,
// so that the last block is looked through whole.
inline bool NeedTraceEscapes(char* p, size_t n) {
  std::memset(p + n, ' ', 16);
  for (size_t i = 0; i < n; i += 16)
    if (NeedsTraceEscape16(p + i)) return true;
  return false;
}

// Appends FormatLogData(data) escaped, in one pass.
void AppendLogDataEscaped(std::string& out, std::string_view data);
// Appends EncodeEscapes(text) escaped, in one pass.
void AppendEncodedEscaped(std::string& out, std::string_view text);

// Undoes the escapes of one field. Bytes that stand unescaped (traces
// written before every byte was escaped) are kept as they are, and a
// backslash that starts no escape stands for itself.
void AppendTraceUnescaped(std::string& out, std::string_view field);
std::string TraceUnescaped(std::string_view field);

}  // namespace quillmark
