/*
 * Carries length-prefixed messages over a TLS 1.3 connection in which both ends must hold the same
 * pre-shared key. Send appends to an outbox and posts a flush; Step does the OpenSSL work,
 * finishing the handshake, then writing, then reading into an inbox that Deliver cuts into
 * messages. When OpenSSL would block, Failed arms a socket wait that runs Step again. Links must
 * be owned by a shared_ptr, and Start must be called to begin the handshake. Once closed, a link
 * never reopens.
 */
#include "shell/ReplicationLink.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/Error.h"
#include "common/EventLoop.h"

namespace quillmark {

namespace {

// The identity both ends name the key by; the key itself decides.
constexpr std::string_view kIdentity = "quillmark-standby";
constexpr unsigned char kAes128GcmSha256[2] = {0x13, 0x01};
constexpr size_t kReadChunk = 64 * 1024;
// The largest message a peer may announce: a whole state of many sessions.
constexpr uint32_t kMostMessage = 1u << 30;

std::string& KeyOf(SSL* ssl) {
  return *static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
}

// Wraps the raw key in a made-up session, which is how OpenSSL takes an external key for TLS 1.3.
// Cipher and version must be set, as the key is bound to the suite's hash. The caller receives the
// one reference; null means failure.
SSL_SESSION* PskSession(SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kAes128GcmSha256);
  if (!cipher) return nullptr;
  SSL_SESSION* session = SSL_SESSION_new();
  const std::string& key = KeyOf(ssl);
  if (!session || !SSL_SESSION_set1_master_key(session, reinterpret_cast<const unsigned char*>(key.data()), key.size()) ||
      !SSL_SESSION_set_cipher(session, cipher) || !SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION)) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

int UseSession(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* idLength, SSL_SESSION** session) {
  *session = PskSession(ssl);
  // Zero aborts the client's handshake, whereas success with a null session would let it go on
  // without a key.
  if (!*session) return 0;
  *id = reinterpret_cast<const unsigned char*>(kIdentity.data());
  *idLength = kIdentity.size();
  return 1;
}

int FindSession(SSL* ssl, const unsigned char* id, size_t idLength, SSL_SESSION** session) {
  // An unknown identity finds no key: the handshake then fails, as there is
  // no certificate to fall back on.
  *session = std::string_view(reinterpret_cast<const char*>(id), idLength) == kIdentity ? PskSession(ssl) : nullptr;
  return 1;
}

// Takes the oldest queued OpenSSL error and empties the queue, so that nothing stale colours the
// next SSL_get_error.
std::string Reason(const char* doing) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return std::string(doing) + ": the peer closed the link";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(doing) + ": " + text;
}

}  // namespace

std::shared_ptr<SSL_CTX> ReplicationLink::Context(bool server, const std::string& key) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!context) throw Error(ErrorNumber::Socket, "No TLS context for the replication link");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  // A fresh key exchange on every link, the key only proving who is there.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  // The outbox may grow and reallocate between a blocked write and its retry, so OpenSSL must
  // accept the same bytes at another address. Partial writes let sent_ advance as records leave.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The context keeps its key; it is freed with it.
  auto* held = new std::string(key);
  SSL_CTX_set_ex_data(ctx, 0, held);
  // A second owner around the first: its deleter detaches and deletes the key before letting the
  // real context go. Each link keeps this pointer, so the callbacks find the key as long as a link
  // lives.
  std::shared_ptr<SSL_CTX> owner(context.get(), [context, held](SSL_CTX*) mutable {
    SSL_CTX_set_ex_data(context.get(), 0, nullptr);
    delete held;
    context.reset();
  });
  if (server)
    SSL_CTX_set_psk_find_session_callback(ctx, FindSession);
  else
    SSL_CTX_set_psk_use_session_callback(ctx, UseSession);
  return owner;
}

ReplicationLink::ReplicationLink(std::shared_ptr<SSL_CTX> context, bool server, asio::ip::tcp::socket socket)
    : context_(std::move(context)), socket_(std::move(socket)) {
  asio::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) peer_ = remote.address().to_string() + ":" + std::to_string(remote.port());
  socket_.non_blocking(true, ec);
  ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  ssl_ = SSL_new(context_.get());
  if (!ssl_) throw Error(ErrorNumber::Socket, "No TLS session for the replication link");
  // OpenSSL borrows the descriptor and does not close it; socket_ stays its owner.
  SSL_set_fd(ssl_, socket_.native_handle());
  if (server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
}

ReplicationLink::~ReplicationLink() {
  if (ssl_) SSL_free(ssl_);
}

void ReplicationLink::Start() { Step(); }

void ReplicationLink::Send(std::string_view message) {
  if (closed_) return;
  if (Queued() + message.size() > mostQueued_)
    return Close("more than " + std::to_string(mostQueued_) + " bytes wait to be sent to it");
  const uint32_t length = static_cast<uint32_t>(message.size());
  // Big-endian length: a message of 258 bytes is preceded by 0, 0, 1, 2.
  char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  outbox_.append(header, 4);
  outbox_.append(message);
  // Written once the current handler returns: the inputs of one read
  // leave in one write, and the input's own path only copies bytes.
  if (!ready_ || writeWait_ || flushPosted_) return;
  // One posted flush serves every Send until it runs. Before the handshake, or while a write wait
  // is pending, none is needed, as the Step to come writes the outbox.
  flushPosted_ = true;
  asio::post(EventLoop(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flushPosted_ = false;
      self->Step();
    }
  });
}

// The first call wins, and later ones do nothing. The inbox is left alone because a message
// handler that closes the link may still be reading a view into it.
void ReplicationLink::Close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  socket_.cancel(ec);
  socket_.close(ec);
  outbox_.clear();
  sent_ = 0;
  // Heard once the current handler has returned: the owner may drop the link.
  if (OnClosed) asio::post(EventLoop(), [self = shared_from_this(), why] { self->OnClosed(why); });
}

// Returns true when the link has been ended, false when a wait was armed and the call should be
// retried. Either operation may want either direction, so the wait follows OpenSSL's answer, not
// the operation.
bool ReplicationLink::Failed(int rc, const char* doing) {
  const int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_WANT_READ) {
    Wait(false);
    return false;
  }
  if (error == SSL_ERROR_WANT_WRITE) {
    Wait(true);
    return false;
  }
  Close(error == SSL_ERROR_ZERO_RETURN ? std::string(doing) + ": the peer closed the link" : Reason(doing));
  return true;
}

// Keeps at most one wait pending per direction. It holds the link weakly, so an idle wait doesn't
// keep a dropped link alive.
void ReplicationLink::Wait(bool write) {
  bool& waiting = write ? writeWait_ : readWait_;
  if (waiting || closed_) return;
  waiting = true;
  std::weak_ptr<ReplicationLink> weak = weak_from_this();
  socket_.async_wait(write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                     [weak, write](const asio::error_code& ec) {
                       auto self = weak.lock();
                       if (!self) return;
                       (write ? self->writeWait_ : self->readWait_) = false;
                       if (ec || self->closed_) return;
                       self->Step();
                     });
}

void ReplicationLink::Step() {
  if (closed_ || stepping_) return;
  stepping_ = true;
  // A handler may drop the owner's last reference; this one keeps the members valid until the
  // return.
  auto self = shared_from_this();
  // SSL_get_error also looks at the thread's error queue, so leftovers from other OpenSSL use must
  // go first.
  ERR_clear_error();
  if (!ready_) {
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
      Failed(rc, "handshake");
      stepping_ = false;
      return;
    }
    ready_ = true;
    if (OnReady) OnReady();
    if (closed_) return;
  }
  // Write what waits, then read what came; each until it would block.
  const size_t waited = Queued();
  while (!closed_ && sent_ < outbox_.size()) {
    const int n = SSL_write(ssl_, outbox_.data() + sent_, static_cast<int>(std::min<size_t>(outbox_.size() - sent_, 1 << 20)));
    if (n <= 0) {
      if (Failed(n, "write")) return;
      break;
    }
    sent_ += static_cast<size_t>(n);
  }
  if (sent_ == outbox_.size()) {
    outbox_.clear();
    sent_ = 0;
  } else if (sent_ > (size_t{4} << 20)) {
    outbox_.erase(0, sent_);
    sent_ = 0;
  }
  if (Queued() < waited && OnWritten) OnWritten();
  if (closed_) return;
  char buffer[kReadChunk];
  // Reads until OpenSSL would block: it may hold decrypted bytes that the socket no longer
  // signals, and the next read wait is armed only by that last, failing read.
  while (!closed_) {
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
      if (Failed(n, "read")) return;
      break;
    }
    inbox_.append(buffer, static_cast<size_t>(n));
    Deliver();
  }
  stepping_ = false;
  // Written meanwhile by a handler of a message.
  if (!closed_ && sent_ < outbox_.size() && !writeWait_) Step();
}

// Hands over each complete message and keeps an incomplete tail for the next read. With 10 bytes
// whose header says 3, one message is delivered, at becomes 7, and the 3 bytes left wait for the
// rest of their header.
void ReplicationLink::Deliver() {
  size_t at = 0;
  while (!closed_ && inbox_.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(inbox_.data() + at);
    const uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // Checked as soon as the header is in, before the body is gathered in memory.
    if (length > kMostMessage) return Close("a message of " + std::to_string(length) + " bytes");
    if (inbox_.size() - at - 4 < length) break;
    const std::string_view message(inbox_.data() + at + 4, length);
    // The view points into inbox_, so it holds only during the call; a handler must copy what it
    // keeps.
    if (OnMessage) OnMessage(message);
    at += 4 + length;
  }
  if (!closed_) inbox_.erase(0, at);
}

}  // namespace quillmark
