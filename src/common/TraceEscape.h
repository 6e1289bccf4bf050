#pragma once
// The escapes that keep every trace entry one line of printable ASCII: CR,
// LF and TAB as \r \n \t, a backslash as \\, every other byte below 0x20,
// 0x7F and every byte from 0x80 as \x and two upper-case hex digits. The
// form is reversible. Run on the writer's thread as lines are formatted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmark {

// What one byte becomes in a trace line: at most four characters.
struct TracePiece {
  char text[4];
  uint32_t size;
};
using TraceForm = std::array<TracePiece, 256>;

namespace trace_escape {

inline constexpr char kHex[] = "0123456789ABCDEF";

constexpr TracePiece Plain(unsigned b) { return {{static_cast<char>(b), 0, 0, 0}, 1}; }
constexpr TracePiece Two(char a, char b) { return {{a, b, 0, 0}, 2}; }
constexpr TracePiece HexEscape(unsigned b) { return {{'\\', 'x', kHex[b >> 4], kHex[b & 15]}, 4}; }

// The escape of a byte standing in the line as it is.
constexpr TracePiece Escape(unsigned b) {
  switch (b) {
    case '\r': return Two('\\', 'r');
    case '\n': return Two('\\', 'n');
    case '\t': return Two('\\', 't');
    case '\\': return Two('\\', '\\');
    default: return b < 0x20 || b >= 0x7F ? HexEscape(b) : Plain(b);
  }
}

constexpr TraceForm MakeEscapes() {
  TraceForm t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = Escape(b);
  return t;
}

// Caret form for 0..31 (the caret's letter escaped in its turn: 28 is
// "^\"), "%7F".."%9F", the rest as themselves, escaped.
constexpr TraceForm MakeLogData() {
  TraceForm t{};
  for (unsigned b = 0; b < 256; ++b) {
    if (b < 32) {
      const char letter = static_cast<char>(64 + b);
      t[b] = letter == '\\' ? TracePiece{{'^', '\\', '\\', 0}, 3} : Two('^', letter);
    } else if (b >= 127 && b <= 159) {
      t[b] = {{'%', kHex[b >> 4], kHex[b & 15], 0}, 3};
    } else {
      t[b] = Escape(b);
    }
  }
  return t;
}

// The printable escape form ("%" and three decimal digits outside
// 32..126), escaped.
constexpr TraceForm MakeEncoded() {
  TraceForm t{};
  for (unsigned b = 0; b < 256; ++b) {
    if (b >= 32 && b <= 126)
      t[b] = Escape(b);
    else
      t[b] = {{'%', static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
               static_cast<char>('0' + b % 10)},
              4};
  }
  return t;
}

}  // namespace trace_escape

// Each byte's trace form: as text, as raw data (the caret form, escaped),
// and as text in the printable escape form, escaped. In all three a byte
// stands for itself exactly where it needs no escape.
inline constexpr TraceForm kTraceTextForm = trace_escape::MakeEscapes();
inline constexpr TraceForm kTraceLogDataForm = trace_escape::MakeLogData();
inline constexpr TraceForm kTraceEncodedForm = trace_escape::MakeEncoded();

// Appends `bytes` escaped.
void AppendTraceEscaped(std::string& out, std::string_view bytes);
// Writes `bytes` escaped at `at`, which has room for four characters a
// byte; returns the end.
char* PutTraceEscaped(char* at, std::string_view bytes);

// Which of 16 bytes need an escape (below 0x20, a backslash, or from
// 0x7F), as a byte of all ones each. The same rule as the escapes' table,
// a block at a time (a test holds the two together).
#if defined(__SSE2__)
using TraceBytes16 = __m128i;
inline TraceBytes16 TraceEscapeHitsOf(__m128i bytes) {
  // Shifted so that 0x20..0x7E are the lowest signed values, up to -34:
  // one compare for both ends of the printable range.
  const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(0x60));
  return _mm_or_si128(_mm_cmpgt_epi8(shifted, _mm_set1_epi8(-34)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
}
inline TraceBytes16 TraceEscapeHits16(const char* p) {
  return TraceEscapeHitsOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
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

// How far PutTraceForm may read past the bytes it is given, and write past
// the end it returns.
constexpr size_t kTraceFormReadRoom = 16;
constexpr size_t kTraceFormWriteRoom = 16;

// Writes the `n` bytes at `from` in their trace `form` at `at`, which has
// room for four characters a byte and kTraceFormWriteRoom more; returns the
// end. The bytes are taken 16 at a time, so the kTraceFormReadRoom bytes
// behind them must be readable (what they hold does not matter). A block
// with nothing to escape is copied whole; in the others the runs between
// the bytes to escape are copied whole and each of those bytes is written
// through the table.
char* PutTraceFormBlocks(char* at, const char* from, size_t n, const TraceForm& form);

#if defined(__SSE2__)
// Which of the 16 bytes need an escape, a bit each.
inline unsigned TraceHitBits(__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(TraceEscapeHitsOf(bytes))); }

// For the first n bytes of a block: their bits.
inline constexpr std::array<uint16_t, 17> kTraceBitsWithin = [] {
  std::array<uint16_t, 17> within{};
  for (unsigned n = 0; n <= 16; ++n) within[n] = static_cast<uint16_t>((1u << n) - 1);
  return within;
}();
#endif

// Most texts of a line are shorter than two blocks and need no escape: a
// block or two looked through and copied, inline.
inline char* PutTraceForm(char* at, const char* from, size_t n, const TraceForm& form) {
#if defined(__SSE2__)
  if (n <= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
    if ((TraceHitBits(block) & kTraceBitsWithin[n]) == 0) return at + n;
  } else if (n <= 32) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), second);
    if ((TraceHitBits(first) | (TraceHitBits(second) & kTraceBitsWithin[n - 16])) == 0) return at + n;
  }
#endif
  return PutTraceFormBlocks(at, from, n, form);
}

// The three digits of every number below 1000, four bytes each.
inline constexpr std::array<std::array<char, 4>, 1000> kTraceThreeDigits = [] {
  std::array<std::array<char, 4>, 1000> digits{};
  for (unsigned n = 0; n < 1000; ++n)
    digits[n] = {static_cast<char>('0' + n / 100), static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10),
                 0};
  return digits;
}();

// The six digits of the time field's microseconds (below 1,000,000), three
// at a time from a table. Writes a seventh byte past them, which must be
// room.
inline char* PutTraceMicroseconds(char* at, uint32_t microseconds) {
  const uint32_t high = microseconds / 1000;
  std::memcpy(at, kTraceThreeDigits[high].data(), 4);
  std::memcpy(at + 3, kTraceThreeDigits[microseconds - high * 1000].data(), 4);
  return at + 6;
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
