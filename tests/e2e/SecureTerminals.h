#pragma once
// Terminals over TLS (OpenSSL's client) and SSH (libssh's client), from a
// chosen 127.x.y.z, drawn on a VT220 emulator as the telnet terminals of the
// harness are. Every wait has a deadline.

#include <string>

#include "e2e/Harness.h"

namespace e2e {

class TlsTerminal final : public LinkTerminal {
 public:
  // With `certificate` and `key`, presents that client certificate.
  TlsTerminal(int port, const std::string& from, int rows = 16, int cols = 40, const std::string& certificate = "",
              const std::string& key = "");
  const std::string& Failure() const { return Link().Failure(); }
  std::string Version() const { return static_cast<const quillmark::testing::TlsClient&>(Link()).Version(); }
};

class SshTerminal final : public LinkTerminal {
 public:
  // Authenticates with the private key in `keyFile`.
  SshTerminal(int port, const std::string& from, const std::string& keyFile, int rows = 16, int cols = 40,
              const std::string& user = "picker");
  const std::string& Failure() const { return Link().Failure(); }
  // The server's host key as the client saw it ("SHA256:...").
  const std::string& HostKey() const { return static_cast<const quillmark::testing::SshClient&>(Link()).HostKey(); }
};

// Runs a shell command (key and certificate making); true when it exits 0.
bool Shell(const std::string& command);
// The "SHA256:..." fingerprint of an OpenSSH public key file.
std::string PublicKeyFingerprint(const std::string& publicKeyFile);

}  // namespace e2e
