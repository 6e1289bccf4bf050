// A standby's server: the host side and the sessions without any listener,
// and the listeners opened once it is promoted.

#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"

namespace quillmark {

void Server::PrepareStandby() {
  base_ = std::make_unique<quillmark::Base>();
  base_->Initialize(processTrace_, trace_, config_.get(), &sessions_->Registry());
  quillmark::Base& base = *base_;
  sessions_->Attach({[&base](int32_t id) { base.TerminalInitialized(id); },
                     [&base](int32_t id) { base.TerminalTerminated(id); }});
}

void Server::ListenAsPromoted() {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    try {
      ListenForTerminals();
    } catch (...) {
      listenFailed_ = true;
      throw;
    }
    base_->Listen();
  });
  if (sessions_ && base_) ListenForSecureTerminals();
}

}  // namespace quillmark
