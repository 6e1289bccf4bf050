#pragma once

namespace quillmark {

class Telnet {
 public:
  void Terminate() {}
};

}  // namespace quillmark
