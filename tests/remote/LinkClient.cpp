/*
 * Opens and drives the client end of a TCP, TLS or SSH link. Each transport supplies Write and
 * ReadInto; the shared reading calls all go through ReadSome, which collects the bytes in one
 * buffer and notes when the peer has ended the link. Constructors do not throw on a failed
 * connection: they leave a reason in `failure_`, so a caller checks Open before using the link.
 * The waiting calls fix their end time once and pass on only what is left of it.
 */
#include "remote/LinkClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

namespace quillmark::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int ConnectFrom(int port, const std::string& from, const std::string& to, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before the connect, since on Linux the send timeout bounds that as well.
  if (limit.count() > 0) {
    timeval t{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  sockaddr_in local{};
  // Only the address is chosen; the port stays zero, so the kernel picks one.
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string AddressText(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

namespace {

// A negative timeout would make poll wait forever, so a deadline already passed counts as zero:
// look once and return.
bool Readable(int fd, milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::max(wait, milliseconds(0)).count())) > 0;
}

}  // namespace

// --- every transport

void LinkClient::Send(std::string_view bytes) {
  if (!Write(bytes)) throw std::runtime_error("send failed");
}

bool LinkClient::ReadSome(milliseconds wait) {
  if (!Open() || closed_) return false;
  char buffer[65536];
  const long n = ReadInto(buffer, sizeof buffer, wait);
  // Once set, this keeps later calls from reading the ended link again.
  if (n < 0) closed_ = true;
  if (n <= 0) return false;
  received_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string LinkClient::ReadFor(milliseconds wait) {
  const auto end = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    // False may only mean that nothing came in this round, so the loop gives up only when the link
    // is closed at either end.
    if (!ReadSome(left) && (closed_ || !Open())) break;
  }
  return received_;
}

bool LinkClient::ReadPast(std::string_view text, milliseconds wait) {
  const bool seen = ReadUntil([&](const std::string& r) { return r.find(text) != std::string::npos; }, wait);
  // Dropped whether or not the text came, along with anything that arrived behind it.
  received_.clear();
  return seen;
}

// The peer's end shows only by reading, so data that comes first is read and kept in Received. If
// this end is the one not open, the wait stops early with false.
bool LinkClient::ClosedWithin(milliseconds wait) {
  const auto end = Clock::now() + wait;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    if (!ReadSome(left) && !Open()) break;
  }
  return closed_;
}

std::string LinkClient::Take() {
  std::string all;
  all.swap(received_);
  return all;
}

std::unique_ptr<LinkClient> OpenLink(Transport transport, int port, const LinkOptions& options) {
  switch (transport) {
    case Transport::Tls: return std::make_unique<TlsClient>(port, options);
    case Transport::Ssh: return std::make_unique<SshClient>(port, options);
    case Transport::Telnet: break;
  }
  // Telnet leaves the switch to land here, so there is a result for every value. The link returned
  // may have failed to open.
  return std::make_unique<TcpClient>(port, options);
}

// --- plain TCP

TcpClient::TcpClient(int port, const std::string& from, const std::string& to) : fd_(ConnectFrom(port, from, to)) {
  if (fd_ < 0) failure_ = "cannot connect";
}

TcpClient::TcpClient(int port, const LinkOptions& options) : TcpClient(port, options.from, options.to) {}

TcpClient::~TcpClient() { Close(); }

// The source gives up its descriptor, or both destructors would close the same socket.
TcpClient::TcpClient(TcpClient&& other) noexcept : LinkClient(std::move(other)), fd_(other.fd_) { other.fd_ = -1; }

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  // Without this check, moving a link onto itself would close its own socket.
  if (this != &other) {
    Close();
    LinkClient::operator=(std::move(other));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of a SIGPIPE that would end the process.
bool TcpClient::Write(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long TcpClient::ReadInto(char* buffer, size_t size, milliseconds wait) {
  if (!Readable(fd_, wait)) return 0;
  const ssize_t n = ::recv(fd_, buffer, size, 0);
  // An orderly end (0) and an error (-1) both count as the end of the link. Zero is kept for
  // "nothing arrived".
  return n > 0 ? static_cast<long>(n) : -1;
}

// --- TLS

TlsClient::TlsClient(int port, const LinkOptions& options) {
  // The limit becomes the socket's timeouts, which keep the blocking handshake below from hanging
  // on a silent server.
  fd_ = ConnectFrom(port, options.from, options.to, options.limit);
  if (fd_ < 0) {
    failure_ = "cannot connect";
    closed_ = true;
    return;
  }
  SSL_CTX* context = options.tlsContext;
  // `ownContext_` is set only for a context made here, so the destructor leaves a shared one to
  // its owner.
  if (!context) {
    context = ownContext_ = SSL_CTX_new(TLS_client_method());
    if (!options.certificate.empty()) {
      SSL_CTX_use_certificate_chain_file(context, options.certificate.c_str());
      SSL_CTX_use_PrivateKey_file(context, options.certificateKey.c_str(), SSL_FILETYPE_PEM);
    }
  }
  ssl_ = SSL_new(context);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) {
    char text[256] = "handshake failed";
    // OpenSSL's queue can be empty, for instance when the peer just hangs up; the default text
    // then stays.
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    failure_ = text;
    closed_ = true;
    return;
  }
  open_ = true;
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (ownContext_) SSL_CTX_free(ownContext_);
  // SSL_set_fd does not hand the socket over, so SSL_free leaves it open and it is closed here.
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsClient::Version() const { return open_ ? SSL_get_version(ssl_) : ""; }

bool TlsClient::Write(std::string_view bytes) {
  if (!open_ || closed_) return false;
  return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

long TlsClient::ReadInto(char* buffer, size_t size, milliseconds wait) {
  const auto end = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone could wait
    // while data is at hand.
    if (SSL_pending(ssl_) == 0 && !Readable(fd_, left)) return 0;
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) return n;
    // A record without data (a session ticket): wait on within the deadline.
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return -1;
  }
}

// --- SSH

SshClient::SshClient(int port, const LinkOptions& options) {
  // Must run while the session is alive, as the reason comes from it. Whatever was set up by then
  // is released by the destructor.
  auto fail = [&](const std::string& why) {
    failure_ = why + ": " + ssh_get_error(session_);
    closed_ = true;
  };
  session_ = ssh_new();
  ssh_session s = session_;
  const bool no = false;
  long timeout = static_cast<long>(options.limit.count());
  // Keeps the user's own ssh configuration from changing how the link behaves.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, options.to.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_BINDADDR, options.from.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, options.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s) != SSH_OK) { fail("connect"); return; }
  ssh_key server = nullptr;
  // The fingerprint is only recorded for HostKey. If it cannot be had, `hostKey_` stays empty and
  // the connection goes on.
  if (ssh_get_server_publickey(s, &server) == SSH_OK) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(server, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
      char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
      hostKey_ = text ? text : "";
      ssh_string_free_char(text);
      ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(server);
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(options.keyFile.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    { fail("key " + options.keyFile); return; }
  const int auth = ssh_userauth_publickey(s, nullptr, key);
  // Freed before the result is looked at, so both outcomes release it.
  ssh_key_free(key);
  if (auth != SSH_AUTH_SUCCESS) { fail("authentication"); return; }
  channel_ = ssh_channel_new(s);
  if (ssh_channel_open_session(channel_) != SSH_OK) { fail("channel"); return; }
  // Columns come before rows in this call: 40 and 16 by default.
  if (ssh_channel_request_pty_size(channel_, "vt220", options.cols, options.rows) != SSH_OK) { fail("pty"); return; }
  if (ssh_channel_request_shell(channel_) != SSH_OK) { fail("shell"); return; }
  // Set last, so Write refuses until the shell is running.
  open_ = true;
}

SshClient::~SshClient() {
  if (channel_) {
    // An abandoned link skips the explicit close and disconnect but still frees its memory. The
    // channel belongs to the session, so it goes first.
    if (!abandon_) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  if (session_) {
    if (!abandon_) ssh_disconnect(session_);
    ssh_free(session_);
  }
}

bool SshClient::Write(std::string_view bytes) {
  if (!open_ || closed_) return false;
  // An error or a short count both differ from the size asked for, so both are reported as
  // failure.
  return ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

long SshClient::ReadInto(char* buffer, size_t size, milliseconds wait) {
  const int n = ssh_channel_read_timeout(channel_, buffer, static_cast<uint32_t>(size), 0,
                                         static_cast<int>(std::max(wait, milliseconds(0)).count()));
  if (n > 0) return n;
  // Zero bytes can mean a timeout or the end of the stream, so the channel's state decides between
  // them.
  if (n < 0 || ssh_channel_is_eof(channel_) || !ssh_channel_is_open(channel_)) return -1;
  return 0;
}

}  // namespace quillmark::testing
