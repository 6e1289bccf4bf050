#pragma once
// The escapes that keep every trace entry one line of printable ASCII: CR,
// LF and TAB as \r \n \t, a backslash as \\, every other byte below 0x20,
// 0x7F and every byte from 0x80 as \x and two upper-case hex digits. The
// form is reversible. Run on the writer's thread as lines are formatted.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmark {

// Appends `bytes` escaped.
void AppendTraceEscaped(std::string& out, std::string_view bytes);
// Writes `bytes` escaped at `at`, which has room for four characters a
// byte; returns the end.
char* PutTraceEscaped(char* at, std::string_view bytes);

// Which of the 16 bytes at `p` need an escape (below 0x20, a backslash, or
// from 0x7F), as a byte of all ones each. The same rule as the escapes'
// table, a block at a time (a test holds the two together).
#if defined(__SSE2__)
using TraceBytes16 = __m128i;
inline TraceBytes16 TraceEscapeHits16(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Shifted so that 0x20..0x7E are the lowest signed values, up to -34:
  // one compare for both ends of the printable range.
  const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(0x60));
  return _mm_or_si128(_mm_cmpgt_epi8(shifted, _mm_set1_epi8(-34)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
}
inline bool AnyTraceEscapeHit(TraceBytes16 hits) { return _mm_movemask_epi8(hits) != 0; }
inline TraceBytes16 TraceEscapeHits32(const char* p) {
  return _mm_or_si128(TraceEscapeHits16(p), TraceEscapeHits16(p + 16));
}
#else
using TraceBytes16 = signed char __attribute__((vector_size(16)));
inline TraceBytes16 TraceEscapeHits16(const char* p) {
  using Unsigned16 = unsigned char __attribute__((vector_size(16)));
  Unsigned16 bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  const auto shifted = reinterpret_cast<TraceBytes16>(bytes + 0x60);
  return (shifted > -34) | reinterpret_cast<TraceBytes16>(bytes == '\\');
}
inline bool AnyTraceEscapeHit(TraceBytes16 hits) {
  uint64_t half[2];
  std::memcpy(half, &hits, sizeof half);
  return (half[0] | half[1]) != 0;
}
inline TraceBytes16 TraceEscapeHits32(const char* p) { return TraceEscapeHits16(p) | TraceEscapeHits16(p + 16); }
#endif
inline bool NeedsTraceEscape16(const char* p) { return AnyTraceEscapeHit(TraceEscapeHits16(p)); }

// The room behind the bytes that NeedTraceEscapes writes.
constexpr size_t kTraceEscapeLookRoom = 32;

// Whether any of the `n` bytes at `p` needs an escape. The
// kTraceEscapeLookRoom bytes behind them must be room that may be written:
// they are filled with a plain byte, so that the last blocks are looked
// through whole, two at a time.
inline bool NeedTraceEscapes(char* p, size_t n) {
  std::memset(p + n, ' ', kTraceEscapeLookRoom);
  for (size_t i = 0; i < n; i += 32)
    if (AnyTraceEscapeHit(TraceEscapeHits32(p + i))) return true;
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
