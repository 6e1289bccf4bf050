#pragma once
// A terminal link over SSH: libssh's server side of one accepted TCP
// connection, non-blocking, driven from the event loop by the readiness of
// its descriptor. Key exchange, public-key authentication against the key
// file, a pty and a shell (or exec) request come first, bounded in time;
// then the session channel is a byte stream with no telnet in it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/ByteStream.h"
#include "link/Socket.h"
#include "link/SshKeys.h"

struct ssh_bind_struct;

namespace quillmark {

class SshLink final : public ByteStream {
 public:
  // `bind` holds the host key and the algorithms; `keys` the terminals' keys.
  SshLink(Socket::Handle handle, ssh_bind_struct* bind, std::shared_ptr<const AuthorizedKeys> keys);
  ~SshLink() override;
  SshLink(const SshLink&) = delete;
  SshLink& operator=(const SshLink&) = delete;

  // Runs the handshake up to the shell request; `done` is called once, with
  // an empty text when the link is up, or the reason it failed (the link is
  // then closed).
  void Handshake(std::chrono::milliseconds limit, std::function<void(const std::string& failure)> done);
  // After the handshake: the accepted key's fingerprint and entry, and the
  // user name the client gave (which means nothing here).
  const std::string& Fingerprint() const;
  const AuthorizedKeys::Entry& KeyEntry() const;
  const std::string& User() const;

  // Ends every link at once, draining ones too: libssh is not to outlive the
  // listener (at shutdown the links would otherwise end after it is gone).
  static void CloseAll();

  void Send(std::string_view data) override;
  void Close() override;
  const std::string& RemoteAddress() const override;
  std::string_view Read() override;
  bool Connected() const override;
  std::string_view Transport() const override { return "ssh"; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmark
