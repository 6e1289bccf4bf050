#pragma once
// A terminal connection that gets no session: it is shown the NoAccess
// screen and closed once the screen has left. The refusal keeps itself
// alive until then; nobody else holds it.

#include <memory>
#include <string>

#include "common/Socket.h"
#include "common/Trace.h"

namespace quillmark {

class Refusal final : public std::enable_shared_from_this<Refusal> {
 public:
  // Sends `screen` (after the telnet offer when `negotiate`) on `socket`.
  static std::weak_ptr<Refusal> Start(std::shared_ptr<Socket> socket, const ObjectTrace& trace,
                                      const std::string& screen, bool negotiate);
  // Closes at once, also when the screen has not left yet (at shutdown,
  // without a trace line).
  void Close(bool traced = true);

  explicit Refusal(std::shared_ptr<Socket> socket, const ObjectTrace& trace);

 private:
  void mobjSocket_Done(Socket::Method lastMethod);

  std::shared_ptr<Socket> socket_;
  ObjectTrace trace_;
  std::shared_ptr<Refusal> self_;
};

}  // namespace quillmark
