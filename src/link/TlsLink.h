#pragma once
// A terminal link over TLS: OpenSSL on the accepted TCP connection, driven
// from the event loop. The handshake comes first, bounded in time; then the
// link is a byte stream like a socket, on which the telnet stage runs.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/ByteStream.h"
#include "link/Socket.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmark {

class TlsLink final : public ByteStream {
 public:
  TlsLink(Socket::Handle handle, asio::ssl::context& context);
  ~TlsLink() override;
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Runs the server's handshake; `done` is called once, with an empty text
  // when the link is up, or the reason it failed (the link is then closed).
  void Handshake(std::chrono::milliseconds limit, std::function<void(const std::string& failure)> done);
  // After the handshake: "TLSv1.3", the cipher's name and the client
  // certificate's subject (empty when none was asked for).
  std::string Version() const;
  std::string Cipher() const;
  std::string PeerSubject() const;

  // Closes every link at once, draining ones too, so that none ends after
  // the listener (and OpenSSL with it) at shutdown.
  static void CloseAll();

  void Send(std::string_view data) override;
  void Close() override;
  const std::string& RemoteAddress() const override;
  std::string_view Read() override;
  bool Connected() const override;
  std::string_view Transport() const override { return "tls"; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmark
