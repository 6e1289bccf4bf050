#pragma once
// A trace line in binary form: what the event thread copies of a line, for
// the writer's thread to turn into text. A record is its header, the
// message's parts, each a tag, a length and its bytes, and kReadRoom bytes
// left unwritten. The first part is a text that begins with the source and
// a plain byte where the line has its TAB.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillmark {

// Message parts written in a trace form, built only when the line is written:
// raw socket data in the caret form, and text in the printable escape form.
struct LogData {
  std::string_view data;
};
struct Escaped {
  std::string_view text;
};

namespace trace_record {

// Texts, characters and numbers that stand next to each other in a message
// are kept as one text part, the numbers in decimal: the writer then looks
// through and copies the run at once, not each piece with a tag of its own.
// Raw data and the printable escape form keep parts of their own.
enum class Tag : uint8_t { Text, LogData, Escaped };

// The writer reads a record's texts 16 bytes at a time: the room behind its
// last part keeps those reads inside the record, never in the next one,
// which the event thread may be writing meanwhile.
inline constexpr size_t kReadRoom = 16;

struct Header {
  uint32_t size;  // the whole record, its read room included
  char level;
  bool preformatted;  // the message part is the finished line
  uint32_t sourceSize;
  int64_t seconds;
  int64_t nanoseconds;
  const std::string* channel;
};

// A part's tag and length.
inline constexpr size_t kPartHead = 1 + sizeof(uint32_t);

template <class Part>
inline constexpr bool kInText = true;
template <>
inline constexpr bool kInText<LogData> = false;
template <>
inline constexpr bool kInText<Escaped> = false;

// The most bytes a piece of a message takes in its record.
inline size_t MaxSize(std::string_view s) { return s.size(); }
inline size_t MaxSize(char) { return 1; }
inline size_t MaxSize(LogData d) { return d.data.size(); }
inline size_t MaxSize(Escaped e) { return e.text.size(); }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
constexpr size_t MaxSize(N) {
  return std::numeric_limits<N>::digits10 + 1 + (std::is_signed_v<N> ? 1 : 0);
}

// How many parts the source and the pieces make: each run of text pieces
// one (the first with the source), each piece of another form one.
template <class... Parts>
constexpr size_t PartCount() {
  constexpr bool text[] = {true, kInText<Parts>...};
  size_t n = 0;
  for (size_t i = 1; i < std::size(text); ++i) n += !text[i] || !text[i - 1] ? 1 : 0;
  return 1 + n;
}

// Copies `n` bytes from `from` to `at` and returns the end: most parts are
// a few bytes long, and those are moved in two overlapping words instead of
// a call to memcpy.
[[gnu::always_inline]] inline char* CopyBytes(char* at, const char* from, size_t n) {
  if (n > 32) {
    std::memcpy(at, from, n);
  } else if (n > 16) {
    char head[16], tail[16];
    std::memcpy(head, from, 16);
    std::memcpy(tail, from + n - 16, 16);
    std::memcpy(at, head, 16);
    std::memcpy(at + n - 16, tail, 16);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(at, &head, 8);
    std::memcpy(at + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(at, &head, 4);
    std::memcpy(at + n - 4, &tail, 4);
  } else if (n > 0) {
    at[0] = from[0];
    at[n / 2] = from[n / 2];
    at[n - 1] = from[n - 1];
  }
  return at + n;
}

// A number of two digits or more, in decimal.
char* PutLongerDecimal(char* at, uint64_t n);
char* PutLongerDecimal(char* at, int64_t n);

// Most numbers a line carries are one digit: that one inline.
template <std::integral N>
[[gnu::always_inline]] inline char* PutDecimal(char* at, N n) {
  if (static_cast<std::make_unsigned_t<N>>(n) < 10) {
    *at = static_cast<char>('0' + n);
    return at + 1;
  }
  if constexpr (std::is_signed_v<N>)
    return PutLongerDecimal(at, static_cast<int64_t>(n));
  else
    return PutLongerDecimal(at, static_cast<uint64_t>(n));
}

[[gnu::always_inline]] inline char* PutBytes(char* at, Tag tag, std::string_view s) {
  *at++ = static_cast<char>(tag);
  const auto n = static_cast<uint32_t>(s.size());
  std::memcpy(at, &n, sizeof n);
  at += sizeof n;
  return CopyBytes(at, s.data(), n);
}
// One text as a part of its own (a preformatted line).
inline char* Put(char* at, std::string_view s) { return PutBytes(at, Tag::Text, s); }

// A piece of a text part, as it stands in the line.
[[gnu::always_inline]] inline char* PutPiece(char* at, std::string_view s) { return CopyBytes(at, s.data(), s.size()); }
[[gnu::always_inline]] inline char* PutPiece(char* at, char c) {
  *at = c;
  return at + 1;
}
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
[[gnu::always_inline]] inline char* PutPiece(char* at, N n) {
  return PutDecimal(at, n);
}

// The piece of a message that follows a piece of a text (`afterText`) or
// not, and is followed by one (`beforeText`) or not. A text piece opens a
// text part, leaving its length to be written by the piece that closes it;
// `open` is where that part's bytes begin.
template <bool afterText, bool beforeText, class Part>
[[gnu::always_inline]] inline char* PutPart(char* at, char*& open, const Part& part) {
  if constexpr (!kInText<Part>) {
    if constexpr (std::same_as<Part, LogData>)
      return PutBytes(at, Tag::LogData, part.data);
    else
      return PutBytes(at, Tag::Escaped, part.text);
  } else {
    if constexpr (!afterText) {
      *at = static_cast<char>(Tag::Text);
      at += kPartHead;
      open = at;
    }
    at = PutPiece(at, part);
    if constexpr (!beforeText) {
      const auto n = static_cast<uint32_t>(at - open);
      std::memcpy(open - sizeof n, &n, sizeof n);
    }
    return at;
  }
}

// The source, its plain byte and the pieces, at `at`; returns the end.
template <class... Parts, size_t... I>
[[gnu::always_inline]] inline char* PutParts(char* at, std::string_view source, std::index_sequence<I...>,
                                             const Parts&... parts) {
  // Whether each piece is text, with the source before the first and a
  // piece that is not after the last.
  static constexpr bool text[] = {true, kInText<Parts>..., false};
  *at = static_cast<char>(Tag::Text);
  at += kPartHead;
  char* open = at;
  at = CopyBytes(at, source.data(), source.size());
  *at++ = ' ';
  if constexpr (!text[1]) {
    const auto n = static_cast<uint32_t>(at - open);
    std::memcpy(open - sizeof n, &n, sizeof n);
  }
  ((at = PutPart<text[I], text[I + 2]>(at, open, parts)), ...);
  return at;
}

// Texts are kept as views: a literal's length is then taken where the line
// is written, and one record layout serves every kind of text.
inline std::string_view View(const char* s) { return s; }
inline std::string_view View(const std::string& s) { return s; }
template <class Part>
const Part& View(const Part& part) {
  return part;
}

// The most a record of these parts takes; Encode says how much it took.
template <class... Parts>
size_t Size(std::string_view source, const Parts&... parts) {
  return sizeof(Header) + kPartHead * PartCount<Parts...>() + source.size() + 1 + (size_t{0} + ... + MaxSize(parts)) +
         kReadRoom;
}

// Writes the record at `at`, which has room for Size(source, parts...)
// bytes, stamped now; returns the record's size, its read room included.
template <class... Parts>
[[gnu::always_inline]] inline size_t Encode(char* at, char level, const std::string& channel, std::string_view source,
                                            const Parts&... parts) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char* const start = at;
  const char* const end =
      PutParts(at + sizeof(Header), source, std::index_sequence_for<Parts...>{}, parts...) + kReadRoom;
  // Field by field: the padding between them is never read.
  const auto whole = static_cast<uint32_t>(end - start), sourceSize = static_cast<uint32_t>(source.size());
  const bool preformatted = false;
  const int64_t seconds = now.tv_sec, nanoseconds = now.tv_nsec;
  const std::string* const named = &channel;
  std::memcpy(start + offsetof(Header, size), &whole, sizeof whole);
  std::memcpy(start + offsetof(Header, level), &level, sizeof level);
  std::memcpy(start + offsetof(Header, preformatted), &preformatted, sizeof preformatted);
  std::memcpy(start + offsetof(Header, sourceSize), &sourceSize, sizeof sourceSize);
  std::memcpy(start + offsetof(Header, seconds), &seconds, sizeof seconds);
  std::memcpy(start + offsetof(Header, nanoseconds), &nanoseconds, sizeof nanoseconds);
  std::memcpy(start + offsetof(Header, channel), &named, sizeof named);
  return whole;
}

}  // namespace trace_record
}  // namespace quillmark
