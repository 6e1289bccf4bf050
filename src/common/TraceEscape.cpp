#include "common/TraceEscape.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quillmark {

namespace {

using Table = TraceForm;
constexpr const Table& kEscape = kTraceTextForm;
constexpr const Table& kLogData = kTraceLogDataForm;
constexpr const Table& kEncoded = kTraceEncodedForm;

// Every byte through the table, at `p`, which has room for four
// characters a byte.
char* PutThrough(const Table& table, char* p, std::string_view bytes) {
  for (char ch : bytes) {
    const TracePiece& piece = table[static_cast<unsigned char>(ch)];
    std::memcpy(p, piece.text, 4);
    p += piece.size;
  }
  return p;
}

// Room for the longest result made once, then cut to size, so nothing is
// allocated per byte.
void AppendThrough(const Table& table, std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 4);
  out.resize(static_cast<size_t>(PutThrough(table, out.data() + at, bytes) - out.data()));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendTraceEscaped(std::string& out, std::string_view bytes) {
  // Most texts need no escape: one copy.
  bool plain = true;
  for (char ch : bytes) plain &= kEscape[static_cast<unsigned char>(ch)].size == 1;
  if (plain) {
    out.append(bytes);
    return;
  }
  AppendThrough(kEscape, out, bytes);
}

char* PutTraceEscaped(char* at, std::string_view bytes) {
  // Blocks with nothing to escape are copied whole: a long text holds few.
  size_t i = 0;
  for (; i + 16 <= bytes.size(); i += 16) {
    if (NeedsTraceEscape16(bytes.data() + i)) {
      at = PutThrough(kEscape, at, bytes.substr(i, 16));
    } else {
      std::memcpy(at, bytes.data() + i, 16);
      at += 16;
    }
  }
  return PutThrough(kEscape, at, bytes.substr(i));
}

#if defined(__SSE2__)
namespace {

// Writes the first `take` bytes of the block at `from`, whose bits `hits`
// say which need their form, at `at`, where the block stands already as it
// is: the run before each such byte and then the byte's form.
char* PutHits(char* at, const char* from, unsigned hits, unsigned take, const TraceForm& form) {
  unsigned done = 0;  // bytes of the block written
  do {
    const auto hit = static_cast<unsigned>(__builtin_ctz(hits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done)));
    at += hit - done;
    const TracePiece& piece = form[static_cast<unsigned char>(from[hit])];
    std::memcpy(at, piece.text, sizeof piece.text);
    at += piece.size;
    done = hit + 1;
    hits &= hits - 1;
  } while (hits != 0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done)));
  return at + (take - done);
}

}  // namespace
#endif

char* PutTraceFormBlocks(char* at, const char* from, size_t n, const TraceForm& form) {
#if defined(__SSE2__)
  // Whole blocks, copied as they are unless one needs an escape; then the
  // last, of 0 to 16 bytes.
  const char* const end = from + n;
  for (; end - from > 16; from += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
    const unsigned hits = TraceHitBits(block);
    at = hits == 0 ? at + 16 : PutHits(at, from, hits, 16, form);
  }
  const auto left = static_cast<unsigned>(end - from);
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
  const unsigned hits = TraceHitBits(block) & kTraceBitsWithin[left];
  return hits == 0 ? at + left : PutHits(at, from, hits, left, form);
#else
  return PutThrough(form, at, std::string_view(from, n));
#endif
}

void AppendLogDataEscaped(std::string& out, std::string_view data) { AppendThrough(kLogData, out, data); }

void AppendEncodedEscaped(std::string& out, std::string_view text) { AppendThrough(kEncoded, out, text); }

void AppendTraceUnescaped(std::string& out, std::string_view field) {
  size_t from = 0;
  for (;;) {
    const size_t slash = field.find('\\', from);
    out.append(field.substr(from, slash == field.npos ? field.npos : slash - from));
    if (slash == field.npos) return;
    const char next = slash + 1 < field.size() ? field[slash + 1] : '\0';
    from = slash + 2;
    switch (next) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        const int high = slash + 2 < field.size() ? HexValue(field[slash + 2]) : -1;
        const int low = slash + 3 < field.size() ? HexValue(field[slash + 3]) : -1;
        if (high >= 0 && low >= 0) {
          out.push_back(static_cast<char>(high * 16 + low));
          from = slash + 4;
          break;
        }
        [[fallthrough]];
      }
      default:
        out.push_back('\\');
        from = slash + 1;
        break;
    }
  }
}

std::string TraceUnescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  AppendTraceUnescaped(out, field);
  return out;
}

}  // namespace quillmark
