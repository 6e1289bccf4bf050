#pragma once
// The terminal's end of a link of any transport (telnet's plain TCP, TLS,
// SSH), from a chosen 127.x.y.z: blocking, every wait with a deadline. The
// end-to-end tests draw what it receives; the benchmark and the soak run
// drive many of them, one a thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;
struct ssh_session_struct;
struct ssh_channel_struct;

namespace quillmark::testing {

enum class Transport { Telnet, Tls, Ssh };

// A socket from `from` to `to`:`port` with Nagle off, or -1 when the bind
// or the connect fails. With a limit, blocking reads and writes (a
// handshake's) give up after it.
int ConnectFrom(int port, const std::string& from, const std::string& to = "127.0.0.1",
                std::chrono::seconds limit = std::chrono::seconds(0));
// "127.1.0.5" for an address in host order.
std::string AddressText(uint32_t address);

struct LinkOptions {
  std::string from = "127.0.0.1";
  std::string to = "127.0.0.1";
  // Bounds the connect, the handshake and each blocking step of TLS and SSH.
  std::chrono::seconds limit{5};
  // TLS: a context many links share (the caller keeps it); without one the
  // link makes its own, presenting the client certificate when one is given.
  ssl_ctx_st* tlsContext = nullptr;
  std::string certificate, certificateKey;
  // SSH: the private key it authenticates with, as whom, the pty's size.
  std::string keyFile;
  std::string user = "picker";
  int rows = 16, cols = 40;
};

class LinkClient {
 public:
  virtual ~LinkClient() = default;

  // Connected and, for TLS and SSH, the handshake (and the shell) done.
  virtual bool Open() const = 0;
  // The peer has ended the link.
  bool Closed() const { return closed_; }
  // Why it did not open.
  const std::string& Failure() const { return failure_; }
  // Writes every byte; false when the link failed.
  virtual bool Write(std::string_view bytes) = 0;
  // Write, throwing when it fails.
  void Send(std::string_view bytes);

  // Adds to Received what the next read brings within `wait`; false when
  // nothing came or the link has ended.
  bool ReadSome(std::chrono::milliseconds wait);
  // Reads for all of `wait` (or until the end) and returns all received so far.
  std::string ReadFor(std::chrono::milliseconds wait);
  // Reads until `pred(all received so far)` holds or the deadline passes.
  template <class Pred>
  bool ReadUntil(Pred pred, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!pred(received_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return pred(received_);
    }
    return true;
  }
  // Reads until `text` has arrived, then drops everything received: for a
  // terminal that only waits for its screen to come back.
  bool ReadPast(std::string_view text, std::chrono::milliseconds wait);
  // True when the peer has closed the link within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait);
  std::string& Received() { return received_; }
  std::string Take();
  // Leaves without a goodbye when destroyed, as a terminal that loses its network.
  void Abandon() { abandon_ = true; }

 protected:
  LinkClient() = default;
  // Movable for a plain socket only (the copy is deleted with it): TLS and
  // SSH hold library handles that stay where they are.
  LinkClient(LinkClient&&) = default;
  LinkClient& operator=(LinkClient&&) = default;
  // One read into `buffer` within `wait`: the count, 0 when nothing
  // arrived, -1 when the link has ended.
  virtual long ReadInto(char* buffer, size_t size, std::chrono::milliseconds wait) = 0;

  std::string failure_;
  bool closed_ = false;
  bool abandon_ = false;

 private:
  std::string received_;
};

// Plain TCP: a telnet terminal, or a host link.
class TcpClient : public LinkClient {
 public:
  TcpClient() = default;
  TcpClient(int port, const std::string& from = "127.0.0.1", const std::string& to = "127.0.0.1");
  explicit TcpClient(int port, const LinkOptions& options);
  ~TcpClient() override;
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;

  bool Open() const override { return fd_ >= 0; }
  // Once closed at this end the link takes bytes and drops them.
  bool Write(std::string_view bytes) override;
  void Close();

 protected:
  long ReadInto(char* buffer, size_t size, std::chrono::milliseconds wait) override;

 private:
  int fd_ = -1;
};

// OpenSSL's client on a socket.
class TlsClient final : public LinkClient {
 public:
  TlsClient(int port, const LinkOptions& options);
  ~TlsClient() override;

  bool Open() const override { return open_; }
  bool Write(std::string_view bytes) override;
  // The protocol version agreed ("TLSv1.3"), empty when not open.
  std::string Version() const;

 protected:
  long ReadInto(char* buffer, size_t size, std::chrono::milliseconds wait) override;

 private:
  int fd_ = -1;
  ssl_ctx_st* ownContext_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool open_ = false;
};

// libssh's client: public-key authentication, a pty and a shell.
class SshClient final : public LinkClient {
 public:
  SshClient(int port, const LinkOptions& options);
  ~SshClient() override;

  bool Open() const override { return open_; }
  bool Write(std::string_view bytes) override;
  // The server's host key as the client saw it ("SHA256:...").
  const std::string& HostKey() const { return hostKey_; }

 protected:
  long ReadInto(char* buffer, size_t size, std::chrono::milliseconds wait) override;

 private:
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  bool open_ = false;
  std::string hostKey_;
};

std::unique_ptr<LinkClient> OpenLink(Transport transport, int port, const LinkOptions& options);

}  // namespace quillmark::testing
