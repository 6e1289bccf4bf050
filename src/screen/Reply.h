#pragma once
// A reply for the host, with the copy its trace line shows instead: the
// same text with password values masked.

#include <string>

namespace quillmark {

struct Reply {
  std::string Data;
  std::string TraceData;

  bool Empty() const { return Data.empty(); }
};

}  // namespace quillmark
