#pragma once
// Reading a file that the settings name (a key, a certificate, a CA, a key
// file): only a regular file, opened without blocking and read up to a
// limit, so that a named pipe, a device or a folder in its place is refused
// at once instead of holding the start-up or filling the memory.

#include <cstddef>
#include <string>

namespace quillmark {

class RegularFile {
 public:
  // Key files and device files: many lines.
  static constexpr size_t kKeyFileLimit = size_t{64} << 20;
  // Keys, certificates and CA files.
  static constexpr size_t kLimit = size_t{1} << 20;

  // The whole file at `path` into `content`; false, with the reason in words
  // in `why` ("it is a named pipe, not a regular file"), when it cannot be
  // opened, is not a regular file or is larger than `limit`.
  static bool Read(const std::string& path, size_t limit, std::string& content, std::string& why);
};

}  // namespace quillmark
