#pragma once
// A terminal link over a transport that transforms bytes (TLS, SSH): the
// pump drives the transport from the event loop by its descriptor's
// readiness, a handshake step at a time in its turn (HandshakeTurns, on a
// crypto thread for TLS), under a deadline; then the link is a byte stream with a
// bounded outbox. Every link not yet destroyed is in one set, so all end
// together at shutdown.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/ByteStream.h"
#include "link/Socket.h"
#include "link/LinkTransport.h"

namespace quillmark {

class LinkPump final : public ByteStream {
 public:
  LinkPump(Socket::Handle handle, std::unique_ptr<LinkTransport> transport);
  ~LinkPump() override;
  LinkPump(const LinkPump&) = delete;
  LinkPump& operator=(const LinkPump&) = delete;

  // Runs the handshake; `done` is called once, with its result (a link that
  // failed is closed by then).
  void Handshake(std::chrono::milliseconds limit, std::function<void(const HandshakeResult&)> done);
  // What the transport knows of the link (the cipher, the key).
  const LinkTransport& Below() const;

  // Ends every link over `transport` at once, draining ones too, so that
  // none ends after its listener (and its library with it).
  static void CloseAll(Transport transport);

  void Send(std::string_view data) override;
  void Close() override;
  const std::string& RemoteAddress() const override;
  std::string_view Read() override;
  bool Connected() const override;
  Transport Kind() const override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmark
