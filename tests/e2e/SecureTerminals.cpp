#include "e2e/SecureTerminals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace e2e {

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectSocket(int port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and only the source address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // Set before connect, because on Linux the send limit bounds connect too; a silent server then
  // costs 5 seconds per blocking call.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // bind comes first so that the server sees `from` as the peer; if it fails, connect is not
  // tried.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A hang-up or error also counts as readable, so the read that follows gets to see the end of the
// link.
bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

void LinkTerminal::Pump(std::chrono::milliseconds wait) {
  std::string fresh = Receive(wait);
  all_ += fresh;
  screen.Feed(fresh);
}

bool LinkTerminal::ClosedWithin(std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  while (!Closed() && Clock::now() < end) Pump(50ms);
  return Closed();
}

// --- TLS

struct TlsTerminal::State {
  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  // The SSL object goes before the descriptor it uses; SSL_set_fd leaves closing that descriptor
  // to us.
  ~State() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
};

TlsTerminal::TlsTerminal(int port, const std::string& from, int rows, int cols, const std::string& certificate,
                         const std::string& key)
    : LinkTerminal(rows, cols), state_(std::make_unique<State>()) {
  state_->fd = ConnectSocket(port, from);
  if (state_->fd < 0) {
    failure_ = "cannot connect";
    closed_ = true;
    return;
  }
  state_->context = SSL_CTX_new(TLS_client_method());
  // Loaded before SSL_new, which takes its certificate settings from the context at that moment.
  if (!certificate.empty()) {
    SSL_CTX_use_certificate_chain_file(state_->context, certificate.c_str());
    SSL_CTX_use_PrivateKey_file(state_->context, key.c_str(), SSL_FILETYPE_PEM);
  }
  state_->ssl = SSL_new(state_->context);
  SSL_set_fd(state_->ssl, state_->fd);
  if (SSL_connect(state_->ssl) != 1) {
    // This text stays when OpenSSL queued no error, as when the peer just hangs up.
    char text[256] = "handshake failed";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    failure_ = text;
    closed_ = true;
    return;
  }
  // open_ is not reset when the link ends; closed_ records that, so Type and Receive test both.
  open_ = true;
}

TlsTerminal::~TlsTerminal() = default;

std::string TlsTerminal::Version() const { return open_ ? SSL_get_version(state_->ssl) : ""; }

void TlsTerminal::Type(std::string_view keys) {
  if (!open_ || closed_) throw std::runtime_error("the TLS link is not open");
  if (SSL_write(state_->ssl, keys.data(), static_cast<int>(keys.size())) <= 0)
    throw std::runtime_error("TLS write failed");
}

std::string TlsTerminal::Receive(std::chrono::milliseconds wait) {
  std::string data;
  if (!open_ || closed_) return data;
  const auto end = Clock::now() + wait;
  for (;;) {
    // Past the deadline this is negative, which poll would take as waiting without limit; hence
    // the max with 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // SSL_pending is asked first because poll cannot see bytes already decrypted: a 10000-byte
    // record read 4096 at a time leaves 5904 inside OpenSSL.
    if (SSL_pending(state_->ssl) == 0 && !Readable(state_->fd, std::max(left, 0ms))) return data;
    char buffer[4096];
    const int n = SSL_read(state_->ssl, buffer, sizeof buffer);
    if (n <= 0) {
      const int error = SSL_get_error(state_->ssl, n);
      // No application data yet, for example when the socket's receive limit ran out inside a
      // record; the loop goes back to the deadline.
      if (error == SSL_ERROR_WANT_READ) continue;
      closed_ = true;
      return data;
    }
    data.append(buffer, static_cast<size_t>(n));
    if (SSL_pending(state_->ssl) == 0 && !Readable(state_->fd, 0ms)) return data;
  }
}

// --- SSH

struct SshTerminal::State {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  ssh_key key = nullptr;
  ~State() {
    // The channel belongs to the session, so it is freed first.
    if (channel) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
    }
    if (key) ssh_key_free(key);
  }
};

SshTerminal::SshTerminal(int port, const std::string& from, const std::string& keyFile, int rows, int cols,
                         const std::string& user)
    : LinkTerminal(rows, cols), state_(std::make_unique<State>()) {
  auto fail = [&](const std::string& why) {
    // Read at once, since a later libssh call may replace the session's error text.
    failure_ = why + ": " + ssh_get_error(state_->session);
    closed_ = true;
  };
  state_->session = ssh_new();
  ssh_session s = state_->session;
  const bool no = false;
  long timeout = 5;
  // Keeps the ssh configuration files of the machine from changing the options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_BINDADDR, from.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s) != SSH_OK) { fail("connect"); return; }
  ssh_key server = nullptr;
  // Kept in the form ssh-keygen prints, so it can be compared with PublicKeyFingerprint; a failure
  // here only leaves hostKey_ empty.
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
  if (ssh_pki_import_privkey_file(keyFile.c_str(), nullptr, nullptr, nullptr, &state_->key) != SSH_OK)
    { fail("key " + keyFile); return; }
  if (ssh_userauth_publickey(s, nullptr, state_->key) != SSH_AUTH_SUCCESS) { fail("authentication"); return; }
  state_->channel = ssh_channel_new(s);
  if (ssh_channel_open_session(state_->channel) != SSH_OK) { fail("channel"); return; }
  // libssh takes columns before rows, the reverse of this constructor, and the pty has to be
  // requested before the shell.
  if (ssh_channel_request_pty_size(state_->channel, "vt220", cols, rows) != SSH_OK) { fail("pty"); return; }
  if (ssh_channel_request_shell(state_->channel) != SSH_OK) { fail("shell"); return; }
  open_ = true;
}

SshTerminal::~SshTerminal() = default;

void SshTerminal::Type(std::string_view keys) {
  if (!open_ || closed_) throw std::runtime_error("the SSH link is not open");
  if (ssh_channel_write(state_->channel, keys.data(), static_cast<uint32_t>(keys.size())) !=
      static_cast<int>(keys.size()))
    throw std::runtime_error("SSH write failed");
}

std::string SshTerminal::Receive(std::chrono::milliseconds wait) {
  std::string data;
  if (!open_ || closed_) return data;
  char buffer[4096];
  // Only the first read waits; the loop then takes what has already come.
  int n = ssh_channel_read_timeout(state_->channel, buffer, sizeof buffer, 0, static_cast<int>(wait.count()));
  while (n > 0) {
    data.append(buffer, static_cast<size_t>(n));
    n = ssh_channel_read_nonblocking(state_->channel, buffer, sizeof buffer, 0);
  }
  // A read of 0 bytes does not settle whether the link ended, so the channel is asked as well.
  if (n < 0 || ssh_channel_is_eof(state_->channel) || !ssh_channel_is_open(state_->channel)) closed_ = true;
  return data;
}

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string PublicKeyFingerprint(const std::string& publicKeyFile) {
  std::string out;
  if (FILE* p = ::popen(("ssh-keygen -l -E sha256 -f '" + publicKeyFile + "'").c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, p)) out = line;
    ::pclose(p);
  }
  // "256 SHA256:xxxx comment (ED25519)"
  const size_t start = out.find("SHA256:");
  if (start == std::string::npos) return "";
  // For "256 SHA256:abcd me (ED25519)" start is 4 and the next space is at 15, so 11 characters
  // are taken: "SHA256:abcd".
  return out.substr(start, out.find(' ', start) - start);
}

}  // namespace e2e
