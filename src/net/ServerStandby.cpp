// A standby's server: the host side and the sessions without any listener,
// and the listeners opened once it is promoted.

#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"

namespace quillmark {

void Server::PrepareStandby() { NewBase(); }

void Server::ListenAsPromoted() {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    ListenForTerminals();
    base_->Listen();
  });
  if (sessions_ && base_) ListenForSecureTerminals();
}

}  // namespace quillmark
