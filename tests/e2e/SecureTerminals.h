#pragma once
// Terminals over TLS (OpenSSL's client) and SSH (libssh's client), from a
// chosen 127.x.y.z, drawn on a VT220 emulator as the telnet terminals of the
// harness are. Every wait has a deadline.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "e2e/Harness.h"

namespace e2e {

class LinkTerminal {
 public:
  LinkTerminal(int rows, int cols) : screen(rows, cols) {}
  virtual ~LinkTerminal() = default;

  // The handshake (and for SSH the authentication and the shell) succeeded.
  virtual bool Open() const = 0;
  virtual void Type(std::string_view keys) = 0;
  void Pump(std::chrono::milliseconds wait = 300ms);
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds wait = 5000ms) {
    auto end = Clock::now() + wait;
    for (;;) {
      Pump(20ms);
      if (pred(screen)) return true;
      if (Clock::now() >= end || Closed()) return pred(screen);
    }
  }
  bool WaitForText(int row, int col, std::string_view text, std::chrono::milliseconds wait = 5000ms) {
    return WaitFor([&](const auto& s) { return s.Text(row, col, static_cast<int>(text.size())) == text; }, wait);
  }
  // True when the server has closed the link within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait);
  const std::string& Bytes() const { return all_; }

  quillmark::testing::VTermScreen screen;

 protected:
  // Bytes that arrive within `wait`; marks the link closed when it ends.
  virtual std::string Receive(std::chrono::milliseconds wait) = 0;
  virtual bool Closed() const = 0;

 private:
  std::string all_;
};

class TlsTerminal final : public LinkTerminal {
 public:
  // With `certificate` and `key`, presents that client certificate.
  TlsTerminal(int port, const std::string& from, int rows = 16, int cols = 40, const std::string& certificate = "",
              const std::string& key = "");
  ~TlsTerminal() override;
  bool Open() const override { return open_; }
  void Type(std::string_view keys) override;
  const std::string& Failure() const { return failure_; }
  std::string Version() const;

 protected:
  std::string Receive(std::chrono::milliseconds wait) override;
  bool Closed() const override { return closed_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool open_ = false, closed_ = false;
  std::string failure_;
};

class SshTerminal final : public LinkTerminal {
 public:
  // Authenticates with the private key in `keyFile`.
  SshTerminal(int port, const std::string& from, const std::string& keyFile, int rows = 16, int cols = 40,
              const std::string& user = "picker");
  ~SshTerminal() override;
  bool Open() const override { return open_; }
  void Type(std::string_view keys) override;
  const std::string& Failure() const { return failure_; }
  // The server's host key as the client saw it ("SHA256:...").
  const std::string& HostKey() const { return hostKey_; }

 protected:
  std::string Receive(std::chrono::milliseconds wait) override;
  bool Closed() const override { return closed_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool open_ = false, closed_ = false;
  std::string failure_, hostKey_;
};

// Runs a shell command (key and certificate making); true when it exits 0.
bool Shell(const std::string& command);
// The "SHA256:..." fingerprint of an OpenSSH public key file.
std::string PublicKeyFingerprint(const std::string& publicKeyFile);

}  // namespace e2e
