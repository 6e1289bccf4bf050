#pragma once
// A terminal link over SSH: libssh's server side of one accepted TCP
// connection, non-blocking, below the pump. Key exchange, public-key
// authentication against the key file, a pty and a shell (or exec) request
// come first; then the session channel is a byte stream with no telnet in
// it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "link/LinkTransport.h"
#include "link/SshKeys.h"

struct ssh_bind_struct;

namespace quillmark {

class SshLink final : public LinkTransport {
 public:
  // `bind` holds the host key and the algorithms; `keys` the terminals' keys.
  SshLink(ssh_bind_struct* bind, std::shared_ptr<const AuthorizedKeys> keys);
  ~SshLink() override;
  SshLink(const SshLink&) = delete;
  SshLink& operator=(const SshLink&) = delete;

  // After the handshake: the accepted key's fingerprint and entry, and the
  // user name the client gave (which means nothing here).
  const std::string& Fingerprint() const { return session_.fingerprint; }
  const AuthorizedKeys::Entry& KeyEntry() const { return session_.entry; }
  const std::string& User() const { return session_.user; }

  Transport Kind() const override { return Transport::Ssh; }
  void Start(int fd) override;
  void BeginStep() override { polled_ = false; }
  Progress Handshake(HandshakeResult& failure) override;
  void Poll() override;
  Input Receive(Receiver& to) override;
  Written Write(std::string_view data) override;
  bool WantsWrite() const override;
  size_t Held() const override;
  bool InputLeft(int fd) const override;
  bool Shut(bool outboxEmpty) override;
  void Teardown(Descriptor& descriptor) override;
  void Explain(HandshakeResult& failure) const override;

 private:
  // What the session has come to: its key exchange, who authenticated
  // with which key, and whether the peer has gone.
  struct SessionData {
    ssh_session session = nullptr;
    ssh_event event = nullptr;  // made once the keys are exchanged
    ssh_server_callbacks_struct callbacks{};
    std::string user, fingerprint, refusedKey;
    AuthorizedKeys::Entry entry;
    bool authenticated = false;
    int denied = 0;
    bool gone = false;  // closed or failed, as the last poll found it
  };
  // The one session channel: what the client asked of it and how far its
  // close has come.
  struct ChannelData {
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    bool pty = false, shell = false;
    bool peerEnded = false;   // the peer's EOF or close
    bool peerClosed = false;  // the peer's close
    bool closing = false;     // ours is under way
    std::string inbox, delivered;
  };

  // libssh's callbacks: they only take note; the steps act afterwards.
  static int AuthPublicKey(ssh_session, const char* name, ssh_key_struct* key, char signatureState, void* userdata);
  static ssh_channel OpenChannel(ssh_session session, void* userdata);
  static int Data(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* userdata);
  static void Eof(ssh_session, ssh_channel, void* userdata);
  static void ChannelClosed(ssh_session, ssh_channel, void* userdata);
  static int Pty(ssh_session, ssh_channel, const char*, int, int, int, int, void* userdata);
  static int Shell(ssh_session, ssh_channel, void* userdata);
  static int Exec(ssh_session, ssh_channel, const char*, void* userdata);
  static int WindowChange(ssh_session, ssh_channel, int, int, int, int, void*);

  ssh_bind_struct* bind_;
  std::shared_ptr<const AuthorizedKeys> keys_;
  SessionData session_;
  ChannelData channel_;
  bool keysExchanged_ = false;
  size_t lastWrite_ = 0;  // libssh may still hold it
  bool polled_ = false;  // this step
};

}  // namespace quillmark
