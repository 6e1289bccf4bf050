#pragma once
// A port for terminals over TLS or SSH: opened as the settings say, its
// links handed to the sessions once up. Each kind reads its own files (a
// certificate and key, a host key and key file) before the port opens, and
// says who a link is.

#include <array>
#include <cstdint>
#include <string>

#include "common/Trace.h"
#include "link/HandshakeListener.h"

namespace quillmark {

class Config;
class Sessions;

class SecureListener : public HandshakeListener {
 public:
  // Reads the kind's files, then opens the port (or takes the handed-over
  // one); fails, naming the file and the reason, when one cannot be read
  // (nothing is then opened).
  void Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver = {-1, -1});

 protected:
  // `port`: the setting that names the kind's port.
  SecureListener(const ObjectTrace& trace, Names names, uint64_t& failures, int32_t Config::*port,
                 const Config& config, Sessions& sessions);
  // The files, read before the port opens; throws when one cannot be.
  virtual void ReadFiles() = 0;

  const Config& config_;
  Sessions& sessions_;

 private:
  int32_t Config::*port_;
};

}  // namespace quillmark
