#include "common/TraceEscape.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quillmark {

namespace {

// What one byte becomes: at most four characters.
struct Piece {
  char text[4];
  uint8_t size;
};
using Table = std::array<Piece, 256>;

constexpr char kHex[] = "0123456789ABCDEF";

constexpr Piece Plain(unsigned b) { return {{static_cast<char>(b), 0, 0, 0}, 1}; }
constexpr Piece Two(char a, char b) { return {{a, b, 0, 0}, 2}; }
constexpr Piece HexEscape(unsigned b) { return {{'\\', 'x', kHex[b >> 4], kHex[b & 15]}, 4}; }

// The escape of a byte standing in the line as it is.
constexpr Piece Escape(unsigned b) {
  switch (b) {
    case '\r': return Two('\\', 'r');
    case '\n': return Two('\\', 'n');
    case '\t': return Two('\\', 't');
    case '\\': return Two('\\', '\\');
    default: return b < 0x20 || b >= 0x7F ? HexEscape(b) : Plain(b);
  }
}

constexpr Table MakeEscapeTable() {
  Table t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = Escape(b);
  return t;
}

// Caret form for 0..31 (the caret's letter escaped in its turn: 28 is
// "^\"), "%7F".."%9F", the rest as themselves, escaped.
constexpr Table MakeLogDataTable() {
  Table t{};
  for (unsigned b = 0; b < 256; ++b) {
    if (b < 32) {
      const char letter = static_cast<char>(64 + b);
      t[b] = letter == '\\' ? Piece{{'^', '\\', '\\', 0}, 3} : Two('^', letter);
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
constexpr Table MakeEncodedTable() {
  Table t{};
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

constexpr Table kEscape = MakeEscapeTable();
constexpr Table kLogData = MakeLogDataTable();
constexpr Table kEncoded = MakeEncodedTable();

// Every byte through the table, at `p`, which has room for four
// characters a byte.
char* PutThrough(const Table& table, char* p, std::string_view bytes) {
  for (char ch : bytes) {
    const Piece& piece = table[static_cast<unsigned char>(ch)];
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
