#pragma once
// The listener for telnet over TLS: the server's certificate and key (and
// the CA its terminals' certificates must be signed by, when set). A
// finished handshake is handed to the sessions as a link found by its
// address, as telnet's are.

#include <array>
#include <memory>
#include <string>

#include "common/Trace.h"
#include "link/HandshakeListener.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmark {

class Config;
class Sessions;

class TlsListener final : public HandshakeListener {
 public:
  TlsListener(const ObjectTrace& trace, const Config& config, Sessions& sessions);
  ~TlsListener() override;

  // Reads the certificate, key and CA files, then opens the port (or takes
  // the handed-over one); fails, naming the file and the reason, when one
  // cannot be read (nothing is then opened).
  void Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver = {-1, -1});

 private:
  std::unique_ptr<LinkTransport> MakeTransport() override;
  // Found by its address, with the client certificate's subject when asked for.
  void LinkUp(const std::shared_ptr<LinkPump>& link) override;

  const Config& config_;
  Sessions& sessions_;
  std::unique_ptr<asio::ssl::context> context_;
};

}  // namespace quillmark
