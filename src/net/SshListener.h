#pragma once
// The listener for SSH terminals: the host key, the algorithms and the key
// file that names each terminal key's IDs. A finished handshake is handed
// to the sessions as a link found by its key.

#include <memory>

#include "link/SshKeys.h"
#include "net/SecureListener.h"

struct ssh_bind_struct;

namespace quillmark {

class SshListener final : public SecureListener {
 public:
  // The algorithms offered: libssh's own without SHA-1 and CBC. Key
  // exchange on elliptic curves only: a finite-field group's step costs the
  // event thread a hundred times a curve's, and a stranger can ask for it
  // for nothing.
  static constexpr const char* kKeyExchange =
      "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
      "ecdh-sha2-nistp521";
  static constexpr const char* kCiphers =
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,"
      "aes128-ctr";
  static constexpr const char* kMacs =
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
  static constexpr const char* kHostKeys =
      "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

  SshListener(const ObjectTrace& trace, const Config& config, Sessions& sessions);
  ~SshListener() override;

  // A reload's key file, for the handshakes that start from now on (a link
  // under way keeps the keys it started with); the sessions get its IDs too.
  void Keys(std::shared_ptr<const AuthorizedKeys> keys);
  size_t KeyCount() const { return keys_ ? keys_->Size() : 0; }

 private:
  // The host key (made when missing) and the key file.
  void ReadFiles() override;
  std::unique_ptr<LinkTransport> MakeTransport() override;
  // Found by its key: a device's ID or a range shared by cloned devices.
  void LinkUp(const std::shared_ptr<LinkPump>& link) override;
  // Our version line and a disconnect message that says why.
  std::string TurnAwayWords(const std::string& why, bool penalised) const override;

  ssh_bind_struct* bind_ = nullptr;
  std::shared_ptr<const AuthorizedKeys> keys_;
};

}  // namespace quillmark
