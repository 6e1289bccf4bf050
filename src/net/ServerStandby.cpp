// A standby's server: the host side and the sessions without any listener,
// and the listeners opened once it is promoted.

#include <string>
#include <utility>

#include "common/InterfaceAddress.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"

namespace quillmark {

void Server::PrepareStandby() { NewBase(); }

std::string Server::PortTaken() const {
  const std::string address = GetLocalIP();
  const std::pair<const char*, int32_t> ports[] = {
      {"TelnetPort", config_->TelnetEnabled ? config_->TelnetPort : 0},
      {"BasePort", config_->BasePort},
      {"TlsPort", config_->TlsPort},
      {"SshPort", config_->SshPort},
      {"WebPort", config_->WebPort},
  };
  for (const auto& [key, port] : ports) {
    if (port == 0) continue;
    if (std::string why = ListenerPair::Taken(address, port); !why.empty()) return why + " (" + key + ")";
  }
  return {};
}

void Server::ListenAsPromoted() {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    ListenForTerminals();
    base_->Listen();
  });
  if (sessions_ && base_) ListenForSecureTerminals();
}

}  // namespace quillmark
