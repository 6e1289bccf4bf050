#pragma once
// A terminal link over TLS: OpenSSL on the accepted TCP connection, below
// the pump. The handshake comes first; then the link is a byte stream like
// a socket, on which the telnet stage runs.

#include <memory>
#include <string>
#include <string_view>

#include "link/LinkTransport.h"

namespace boost::asio::ssl {
class context;
}

struct ssl_st;

namespace quillmark {

class TlsLink final : public LinkTransport {
 public:
  explicit TlsLink(asio::ssl::context& context);
  ~TlsLink() override;
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // After the handshake: "TLSv1.3", the cipher's name and the client
  // certificate's subject (empty when none was asked for).
  std::string Version() const;
  std::string Cipher() const;
  std::string PeerSubject() const;

  Transport Kind() const override { return Transport::Tls; }
  bool StepsAway() const override { return true; }
  void Start(int fd) override;
  void BeginStep() override { wantWrite_ = false; }
  Progress Handshake(HandshakeResult& failure) override;
  Input Receive(Receiver& to) override;
  Written Write(std::string_view data) override;
  bool WantsWrite() const override { return wantWrite_; }
  bool Shut(bool outboxEmpty) override;
  void Teardown(Descriptor& descriptor) override;
  void Explain(HandshakeResult& failure) const override;

 private:
  // OpenSSL's answer to a call that did not complete: true when it only
  // waits for the socket.
  bool Waits(int rc);

  ssl_st* ssl_ = nullptr;
  bool wantWrite_ = false;
};

}  // namespace quillmark
