#pragma once
// What a terminal connection needs of whoever keeps its session: a way to end
// it, at once or once the handler on the stack has returned.

#include <cstdint>

namespace quillmark {

class Telnet;

class ISessionOwner {
 public:
  virtual void RemoveSession(int32_t TerminalID) = 0;
  // Ends the session of `connection` after the current handler has returned,
  // if the ID still belongs to that connection then.
  virtual void RemoveSessionLater(int32_t TerminalID, const Telnet* connection) = 0;

 protected:
  ~ISessionOwner() = default;
};

}  // namespace quillmark
