#pragma once
// A trace line in binary form: what the event thread copies of a line, for
// the writer's thread to turn into text. A record is its header, the
// source's bytes, the message's parts, each a tag and its bytes, and
// kReadRoom bytes left unwritten.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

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

enum class Tag : uint8_t { Text, LogData, Escaped, Char, Signed, Unsigned };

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

inline size_t PartSize(std::string_view s) { return 1 + sizeof(uint32_t) + s.size(); }
inline size_t PartSize(const char* s) { return PartSize(std::string_view(s)); }
inline size_t PartSize(const std::string& s) { return PartSize(std::string_view(s)); }
inline size_t PartSize(char) { return 2; }
inline size_t PartSize(LogData d) { return PartSize(d.data); }
inline size_t PartSize(Escaped e) { return PartSize(e.text); }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
size_t PartSize(N) {
  return 1 + sizeof(uint64_t);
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

[[gnu::always_inline]] inline char* PutBytes(char* at, Tag tag, std::string_view s) {
  *at++ = static_cast<char>(tag);
  const auto n = static_cast<uint32_t>(s.size());
  std::memcpy(at, &n, sizeof n);
  at += sizeof n;
  return CopyBytes(at, s.data(), n);
}
inline char* Put(char* at, std::string_view s) { return PutBytes(at, Tag::Text, s); }
inline char* Put(char* at, const char* s) { return Put(at, std::string_view(s)); }
inline char* Put(char* at, const std::string& s) { return Put(at, std::string_view(s)); }
inline char* Put(char* at, char c) {
  *at++ = static_cast<char>(Tag::Char);
  *at++ = c;
  return at;
}
inline char* Put(char* at, LogData d) { return PutBytes(at, Tag::LogData, d.data); }
inline char* Put(char* at, Escaped e) { return PutBytes(at, Tag::Escaped, e.text); }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
char* Put(char* at, N n) {
  if constexpr (std::is_signed_v<N>) {
    *at++ = static_cast<char>(Tag::Signed);
    const auto v = static_cast<int64_t>(n);
    std::memcpy(at, &v, sizeof v);
  } else {
    *at++ = static_cast<char>(Tag::Unsigned);
    const auto v = static_cast<uint64_t>(n);
    std::memcpy(at, &v, sizeof v);
  }
  return at + sizeof(uint64_t);
}

// Texts are kept as views: a literal's length is then taken where the line
// is written, and one record layout serves every kind of text.
inline std::string_view View(const char* s) { return s; }
inline std::string_view View(const std::string& s) { return s; }
template <class Part>
const Part& View(const Part& part) {
  return part;
}

template <class... Parts>
size_t Size(std::string_view source, const Parts&... parts) {
  return sizeof(Header) + source.size() + (size_t{0} + ... + PartSize(parts)) + kReadRoom;
}

// Writes the record of Size(source, parts...) bytes at `at`, stamped now.
template <class... Parts>
[[gnu::always_inline]] inline void Encode(char* at, size_t size, char level, const std::string& channel, std::string_view source,
            const Parts&... parts) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Field by field: the padding between them is never read.
  const auto whole = static_cast<uint32_t>(size), sourceSize = static_cast<uint32_t>(source.size());
  const bool preformatted = false;
  const int64_t seconds = now.tv_sec, nanoseconds = now.tv_nsec;
  const std::string* const named = &channel;
  std::memcpy(at + offsetof(Header, size), &whole, sizeof whole);
  std::memcpy(at + offsetof(Header, level), &level, sizeof level);
  std::memcpy(at + offsetof(Header, preformatted), &preformatted, sizeof preformatted);
  std::memcpy(at + offsetof(Header, sourceSize), &sourceSize, sizeof sourceSize);
  std::memcpy(at + offsetof(Header, seconds), &seconds, sizeof seconds);
  std::memcpy(at + offsetof(Header, nanoseconds), &nanoseconds, sizeof nanoseconds);
  std::memcpy(at + offsetof(Header, channel), &named, sizeof named);
  at += sizeof(Header);
  at = CopyBytes(at, source.data(), source.size());
  ((at = Put(at, parts)), ...);
}

}  // namespace trace_record
}  // namespace quillmark
