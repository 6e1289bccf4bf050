/*
 * Each object holds one client connection to a server on the loopback address, and the constructor
 * does all the connecting. Telnet and TLS share a plain socket from Connect, while SSH leaves the
 * socket to libssh and works through a channel. Failure is not thrown, so Open() has to be checked
 * before reading or sending. ReadUntil keeps unmatched bytes between calls; the destructor
 * releases whatever was set up, even partly.
 */
#pragma once
// A terminal of any transport (telnet, TLS, SSH) for the benchmark and the
// soak run: blocking, from its own thread, from a chosen 127.x.y.z.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace bench {

enum class Transport { Telnet, Tls, Ssh };

// Takes `from` in host byte order: 0x7F000102 binds to 127.0.1.2. Returns a connected descriptor
// that the caller must close, or -1.
inline int Connect(int port, uint32_t from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds each blocking recv at 20 s, including those OpenSSL makes on this descriptor, so a
  // silent server cannot hang the thread.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The local port is left 0, so the kernel picks one for the chosen source address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One terminal of any transport, blocking, from its own thread.
class SecureTerminal {
 public:
  SecureTerminal(Transport t, int port, uint32_t from, SSL_CTX* tls, const std::string& key) : transport_(t) {
    if (t == Transport::Ssh) {
      OpenSsh(port, from, key);
      return;
    }
    fd_ = Connect(port, from);
    if (fd_ < 0 || t == Transport::Telnet) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      // Makes Open() false and keeps the destructor from closing the descriptor twice; ssl_ stays
      // set and is freed there.
      fd_ = -1;
    }
  }
  ~SecureTerminal() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    // The channel goes before its session, because ssh_free also releases the channels the session
    // still owns.
    if (channel_) ssh_channel_free(channel_);
    if (session_) {
      if (!abandon_) ssh_disconnect(session_);
      ssh_free(session_);
    }
  }
  bool Open() const { return fd_ >= 0 || channel_; }
  // Gone without a goodbye, as a terminal that loses its network.
  void Abandon() { abandon_ = true; }
  // Whether any bytes arrive within `ms`; false also when the link ended.
  bool ReadSome(int ms) {
    char buffer[4096];
    int n;
    if (transport_ == Transport::Ssh) {
      n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, ms);
    } else {
      // Bytes already decrypted inside OpenSSL are invisible to poll. If a 10000-byte record was
      // read 4096 bytes at a time, the rest would wait here while the socket looks idle.
      if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
      }
      n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
    }
    // What was read is dropped and never reaches seen_, so ReadUntil cannot match it later.
    return n > 0;
  }

  bool Send(std::string_view bytes) {
    if (transport_ == Transport::Ssh) return ssh_channel_write(channel_, bytes.data(), bytes.size()) > 0;
    if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
    // process.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
  }
  // Reads until `marker` has arrived; false when the link ends or 20 s pass.
  bool ReadUntil(std::string_view marker) {
    char buffer[4096];
    for (;;) {
      if (seen_.find(marker) != std::string::npos) {
        // Bytes that followed the marker go too, so the next call matches only newer output.
        seen_.clear();
        return true;
      }
      int n;
      if (transport_ == Transport::Ssh)
        n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, 20000);
      else if (ssl_)
        n = SSL_read(ssl_, buffer, sizeof buffer);
      else
        n = static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<size_t>(n));
      if (seen_.size() > 8192) seen_.erase(0, seen_.size() - 64);
    }
  }

 private:
  // Any early return leaves channel_ null, which Open() reports as failure; the destructor still
  // frees session_.
  void OpenSsh(int port, uint32_t from, const std::string& keyFile) {
    session_ = ssh_new();
    const bool no = false;
    long timeout = 30;
    in_addr a{htonl(from)};
    // Copied at once, since inet_ntoa returns a static buffer that a later call overwrites.
    const std::string bind = inet_ntoa(a);
    // Keeps libssh from applying the user's and system's ssh configuration files on connect.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_BINDADDR, bind.c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, "bench");
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_key key = nullptr;
    if (ssh_connect(session_) != SSH_OK ||
        ssh_pki_import_privkey_file(keyFile.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
      return;
    const int auth = ssh_userauth_publickey(session_, nullptr, key);
    ssh_key_free(key);
    if (auth != SSH_AUTH_SUCCESS) return;
    ssh_channel channel = ssh_channel_new(session_);
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_pty_size(channel, "vt220", 40, 16) != SSH_OK ||
        ssh_channel_request_shell(channel) != SSH_OK) {
      ssh_channel_free(channel);
      return;
    }
    // Published only once the shell request has succeeded, so a set channel_ means a usable
    // terminal.
    channel_ = channel;
  }

  Transport transport_;
  // Stays -1 for SSH.
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  std::string seen_;
  bool abandon_ = false;
};

}  // namespace bench
