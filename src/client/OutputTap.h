#pragma once
// Sees what a terminal's connection commits, byte for byte, while someone
// watches that terminal; nothing is tapped otherwise.

#include <string_view>

namespace quillmark {

class OutputTap {
 public:
  virtual void Committed(std::string_view bytes) = 0;

 protected:
  ~OutputTap() = default;
};

}  // namespace quillmark
