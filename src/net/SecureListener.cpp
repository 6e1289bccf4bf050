/*
 * Holds the opening steps that the TLS and SSH ports share and leaves their files to the derived
 * class.
 */
#include "net/SecureListener.h"

#include "config/Config.h"

namespace quillmark {

SecureListener::SecureListener(const ObjectTrace& trace, Names names, uint64_t& failures, int32_t Config::*port,
                               const Config& config, Sessions& sessions)
    : HandshakeListener(trace, names, failures, std::chrono::seconds(config.HandshakeSeconds)),
      config_(config),
      sessions_(sessions),
      port_(port) {}

void SecureListener::Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver) {
  ReadFiles();
  // `port_` points to a member of Config, so the number is read from `config_` at this call.
  Open(interfaceAddress, {config_.*port_, config_.TcpNoDelayEnabled, config_.KeepAliveSeconds}, handedOver);
}

}  // namespace quillmark
