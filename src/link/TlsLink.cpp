#include "link/TlsLink.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>

#include "common/Error.h"

namespace quillmark {

namespace {
// Every link reads into this one buffer: a read is consumed before the next
// event, so no link needs one of its own (a whole TLS record fits).
constexpr size_t kReadChunk = 16 * 1024;
char* ReadBuffer() {
  static char buffer[kReadChunk];
  return buffer;
}
// Reads in one turn before the others get theirs.
constexpr int kReadsPerTurn = 16;

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "the peer closed the connection";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}
}  // namespace

// OpenSSL works on the non-blocking socket itself, waited on through the
// event loop: an idle link keeps no buffers but OpenSSL's own, which it
// releases (SSL_MODE_RELEASE_BUFFERS).
TlsLink::TlsLink(asio::ssl::context& context) : ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) throw Error(ErrorNumber::Socket, "No TLS session could be made");
}

TlsLink::~TlsLink() { SSL_free(ssl_); }

void TlsLink::Start(int fd) {
  SSL_set_fd(ssl_, fd);
  SSL_set_accept_state(ssl_);
}

bool TlsLink::Waits(int rc) {
  const int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_WANT_WRITE) wantWrite_ = true;
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

LinkTransport::Progress TlsLink::Handshake(HandshakeResult& failure) {
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) return Progress::Done;
  if (Waits(rc)) return Progress::Again;
  const bool reason = ERR_peek_error() != 0;
  failure = {reason ? HandshakeResult::Kind::Failed : HandshakeResult::Kind::PeerLeft, OpenSslReason()};
  return Progress::Failed;
}

// Until the socket has nothing more: its readiness is an edge, not a level.
LinkTransport::Input TlsLink::Receive(Receiver& to) {
  for (int reads = 0;; ++reads) {
    if (reads == kReadsPerTurn) return Input::More;
    ERR_clear_error();
    const int n = SSL_read(ssl_, ReadBuffer(), static_cast<int>(kReadChunk));
    if (n <= 0) {
      if (Waits(n)) return Input::Idle;
      ERR_clear_error();
      return Input::Gone;
    }
    if (!to.Received(std::string_view(ReadBuffer(), static_cast<size_t>(n)))) return Input::Idle;
  }
}

LinkTransport::Written TlsLink::Write(std::string_view data) {
  ERR_clear_error();
  const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min(data.size(), kReadChunk)));
  if (n > 0) return {Written::Kind::Wrote, static_cast<size_t>(n)};
  if (Waits(n)) return {Written::Kind::Again};
  ERR_clear_error();
  return {Written::Kind::Failed};
}

// The close_notify, as far as the socket takes it at once, then the connection.
bool TlsLink::Shut(bool outboxEmpty) {
  if (!outboxEmpty || wantWrite_) return false;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  return true;
}

void TlsLink::Teardown(Descriptor& descriptor) {
  if (!descriptor.is_open()) return;
  ::shutdown(descriptor.native_handle(), SHUT_RDWR);
  asio::error_code ignored;
  descriptor.close(ignored);
}

// A client certificate that was looked at and refused: why.
void TlsLink::Explain(HandshakeResult& failure) const {
  if (failure.kind != HandshakeResult::Kind::Failed) return;
  const long result = SSL_get_verify_result(ssl_);
  if (result != X509_V_OK) failure.detail += std::string(" (") + X509_verify_cert_error_string(result) + ")";
}

std::string TlsLink::Version() const { return SSL_get_version(ssl_); }

std::string TlsLink::Cipher() const {
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

std::string TlsLink::PeerSubject() const {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return "";
  std::string subject;
  if (char* line = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0)) {
    subject = line;
    OPENSSL_free(line);
  }
  X509_free(peer);
  return subject;
}

}  // namespace quillmark
