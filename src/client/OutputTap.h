#pragma once
// Sees what a terminal's connection commits, byte for byte, while someone
// watches that terminal; nothing is tapped otherwise.

#include <cstdint>
#include <string_view>

namespace quillmark {

class OutputTap {
 public:
  // `connection` tells the commits of one connection from a later one's: a
  // number never given to another connection of the process (an address
  // could be, once the earlier connection is freed).
  virtual void Committed(uint64_t connection, std::string_view bytes) = 0;

 protected:
  ~OutputTap() = default;
};

}  // namespace quillmark
