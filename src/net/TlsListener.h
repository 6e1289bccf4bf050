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

class TlsListener final {
 public:
  TlsListener(const ObjectTrace& trace, const Config& config, Sessions& sessions);
  ~TlsListener();

  // Reads the certificate, key and CA files and opens the port on the
  // terminals' addresses; fails, naming the file and the reason, when one
  // cannot be read (nothing is then opened).
  // A live upgrade hands over the predecessor's listening sockets
  // (descriptors on 127.0.0.1 and the interface address, -1: none), which
  // are taken instead of opening the port again.
  void Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver = {-1, -1});
  // The listening descriptors, for a live upgrade (-1: none).
  std::array<int, 2> ListenerDescriptors() const;
  // Closes the listeners and the handshakes under way.
  void Terminate();

 private:
  void Handshaken(const std::shared_ptr<LinkPump>& link, const HandshakeResult& result);

  ObjectTrace trace_;
  ErrorObject error_;
  const Config& config_;
  Sessions& sessions_;
  std::unique_ptr<asio::ssl::context> context_;
  HandshakeListener handshakes_;
};

}  // namespace quillmark
