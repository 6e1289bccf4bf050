#pragma once
// The files of one trace, oldest first (TRACE.N ... TRACE.1, TRACE), read
// line by line and cut into their five fields.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::tools {

struct TraceLine {
  std::string_view time;  // YYYY-MM-DD HH:MM:SS.ffffff
  char level = 0;         // '1' to '3', or 'E'
  std::string_view channel, source, message;
};

class TraceFiles {
 public:
  explicit TraceFiles(std::string path);

  // The rolled files beside the path and the path itself, oldest first.
  const std::vector<std::string>& Paths() const { return paths_; }
  // Calls `onFile` as each file begins, then `onLine` for each of its
  // well-formed lines, in order. Returns false, with `error` set, when a
  // file cannot be read.
  bool ForEachLine(const std::function<void(const TraceLine&)>& onLine, std::string& error,
                   const std::function<void(const std::string&)>& onFile) const;
  // Lines that are not in the trace's format (cut short, or foreign).
  size_t Malformed() const { return malformed_; }

  static bool Parse(std::string_view text, TraceLine& line);

 private:
  bool ReadFile(const std::string& path, const std::function<void(const TraceLine&)>& onLine,
                std::string& error) const;

  std::vector<std::string> paths_;
  mutable size_t malformed_ = 0;
};

}  // namespace quillmark::tools
