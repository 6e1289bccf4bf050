#pragma once
// Sees what a terminal's connection commits, byte for byte, while someone
// watches that terminal; nothing is tapped otherwise.

#include <string_view>

namespace quillmark {

class OutputTap {
 public:
  // `connection` tells the commits of one connection from a later one's.
  virtual void Committed(const void* connection, std::string_view bytes) = 0;

 protected:
  ~OutputTap() = default;
};

}  // namespace quillmark
