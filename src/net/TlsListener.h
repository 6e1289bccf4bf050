#pragma once
// The listener for telnet over TLS: the server's certificate and key (and
// the CA its terminals' certificates must be signed by, when set). A
// finished handshake is handed to the sessions as a link found by its
// address, as telnet's are.

#include <memory>

#include "net/SecureListener.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmark {

class TlsListener final : public SecureListener {
 public:
  TlsListener(const ObjectTrace& trace, const Config& config, Sessions& sessions);
  ~TlsListener() override;

  // A reload's certificate, key and CA, for the handshakes that start from
  // now on; a link keeps the context it started with (OpenSSL counts it).
  void Context(std::unique_ptr<asio::ssl::context> context);

 private:
  // The certificate, key and CA files.
  void ReadFiles() override;
  std::unique_ptr<LinkTransport> MakeTransport() override;
  // Found by its address, with the client certificate's subject when asked for.
  void LinkUp(const std::shared_ptr<LinkPump>& link) override;

  std::unique_ptr<asio::ssl::context> context_;
};

}  // namespace quillmark
