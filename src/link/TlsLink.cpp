#include "link/TlsLink.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <unordered_set>

#include "common/Error.h"
#include "common/EventLoop.h"
#include "link/HandshakeTurns.h"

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
struct TlsLink::Impl : std::enable_shared_from_this<TlsLink::Impl> {
  Impl(TlsLink* o, Socket::Handle handle, asio::ssl::context& context)
      : owner(o), socket(std::move(handle)), timer(EventLoop()) {
    Live().insert(this);
    asio::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (!ec) address = endpoint.address().to_string();
    socket.non_blocking(true, ec);
    ssl = SSL_new(context.native_handle());
    if (!ssl) throw Error(ErrorNumber::Socket, "No TLS session could be made");
    SSL_set_fd(ssl, static_cast<int>(socket.native_handle()));
    SSL_set_accept_state(ssl);
  }

  ~Impl() {
    SSL_free(ssl);
    Live().erase(this);
  }

  // Every link not yet destroyed, draining ones included.
  static std::unordered_set<Impl*>& Live() {
    static std::unordered_set<Impl*> live;
    return live;
  }

  enum class State { Handshake, Open, Closing, Closed };

  TlsLink* owner;  // cleared by destruction: no more events
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  SSL* ssl = nullptr;
  State state = State::Handshake;
  std::string address;
  std::string_view received;
  std::string outbox;
  bool readWait = false, writeWait = false, wantWrite = false, stepping = false, stepPosted = false;
  std::function<void(const std::string&)> handshakeDone;

  void Handshake(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), seconds](const asio::error_code& ec) {
      if (ec || self->state != State::Handshake) return;
      self->Finish("the handshake did not finish within " + std::to_string(seconds) + " s");
    });
    Ready();
  }

  // A handshake step waits its turn; a link in session goes at once.
  void Ready() {
    if (state != State::Handshake) return Step();
    HandshakeTurns::Enqueue([self = shared_from_this()] { self->Step(); });
  }

  void Step() {
    if (stepping || state == State::Closed) return;
    auto keep = shared_from_this();
    stepping = true;
    wantWrite = false;
    Advance();
    stepping = false;
    Arm();
  }

  void Advance() {
    if (state == State::Handshake) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl);
      if (rc != 1) {
        const int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_WRITE) wantWrite = true;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        return Finish(OpenSslReason());
      }
      timer.cancel();
      state = State::Open;
      Done("");
    }
    if (state == State::Open) ReadAll();
    // What the reads made the session draw leaves in the same turn.
    if (state == State::Open || state == State::Closing) Flush();
    if (state == State::Closing && outbox.empty() && !wantWrite) ShutdownTls();
  }

  // Until the socket has nothing more: its readiness is an edge, not a level.
  void ReadAll() {
    for (int reads = 0; state == State::Open; ++reads) {
      if (reads == kReadsPerTurn) return PostStep();
      ERR_clear_error();
      const int n = SSL_read(ssl, ReadBuffer(), static_cast<int>(kReadChunk));
      if (n <= 0) {
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) wantWrite = true;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        ERR_clear_error();
        return PeerClosed();
      }
      received = std::string_view(ReadBuffer(), static_cast<size_t>(n));
      if (owner && owner->OnReceive) owner->OnReceive();
      received = {};
    }
  }

  void Flush() {
    while (!outbox.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl, outbox.data(), static_cast<int>(std::min(outbox.size(), kReadChunk)));
      if (n > 0) {
        outbox.erase(0, static_cast<size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      if (error == SSL_ERROR_WANT_WRITE) wantWrite = true;
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
      ERR_clear_error();
      outbox.clear();
      if (state == State::Closing) return Shut();
      return PeerClosed();
    }
    if (outbox.capacity() > 64 * 1024) std::string().swap(outbox);
  }

  void PostStep() {
    if (stepPosted) return;
    stepPosted = true;
    asio::post(EventLoop(), [self = shared_from_this()] {
      self->stepPosted = false;
      self->Step();
    });
  }

  void Arm() {
    if (state == State::Closed) return;
    if (!readWait) {
      readWait = true;
      socket.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        self->readWait = false;
        if (!ec) self->Ready();
      });
    }
    if (wantWrite && !writeWait) {
      writeWait = true;
      socket.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        self->writeWait = false;
        if (!ec) self->Ready();
      });
    }
  }

  void Done(const std::string& failure) {
    auto done = std::move(handshakeDone);
    handshakeDone = nullptr;
    if (done) done(failure);
  }

  // The handshake failed or ran out of time.
  void Finish(std::string failure) {
    state = State::Closed;
    Shut();
    Done(failure);
  }

  void PeerClosed() {
    if (state != State::Open) return;
    state = State::Closed;
    Shut();
    auto keep = shared_from_this();
    if (owner && owner->OnClose) owner->OnClose();
  }

  void Close() {
    if (state == State::Handshake) return Finish("closed");
    if (state != State::Open) return;
    state = State::Closing;
    // Queued output may drain for a bounded time; then the connection goes.
    timer.expires_after(Socket::kDrainDeadline);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Shut();
    });
    if (!stepping) Step();
  }

  // The close_notify, as far as the socket takes it at once, then the connection.
  void ShutdownTls() {
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
    Shut();
  }

  void Shut() {
    if (state != State::Closed && state != State::Closing) return;
    state = State::Closed;
    asio::error_code ignored;
    timer.cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

TlsLink::TlsLink(Socket::Handle handle, asio::ssl::context& context)
    : impl_(std::make_shared<Impl>(this, std::move(handle), context)) {}

TlsLink::~TlsLink() {
  impl_->owner = nullptr;
  impl_->handshakeDone = nullptr;
  impl_->Close();
}

void TlsLink::Handshake(std::chrono::milliseconds limit, std::function<void(const std::string&)> done) {
  impl_->handshakeDone = std::move(done);
  impl_->Handshake(limit);
}

std::string TlsLink::Version() const { return SSL_get_version(impl_->ssl); }

std::string TlsLink::Cipher() const {
  const char* name = SSL_get_cipher_name(impl_->ssl);
  return name ? name : "";
}

std::string TlsLink::PeerSubject() const {
  X509* peer = SSL_get1_peer_certificate(impl_->ssl);
  if (!peer) return "";
  std::string subject;
  if (char* line = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0)) {
    subject = line;
    OPENSSL_free(line);
  }
  X509_free(peer);
  return subject;
}

void TlsLink::Send(std::string_view data) {
  if (impl_->state != Impl::State::Open) throw Error(ErrorNumber::Socket, "The connection is not open");
  if (impl_->outbox.size() + data.size() > Socket::kMaxPendingOutput)
    throw Error(ErrorNumber::Socket, "Send failed: the peer is not reading its output");
  impl_->outbox.append(data);
  if (impl_->stepping) return;  // the step under way sends it
  impl_->Flush();
  impl_->Arm();
}

void TlsLink::Close() { impl_->Close(); }

void TlsLink::CloseAll() {
  const auto live = Impl::Live();
  for (Impl* impl : live) {
    impl->handshakeDone = nullptr;
    if (impl->state != Impl::State::Closed) impl->state = Impl::State::Closing;
    impl->Shut();
  }
}

const std::string& TlsLink::RemoteAddress() const { return impl_->address; }

std::string_view TlsLink::Read() {
  std::string_view data = impl_->received;
  impl_->received = {};
  return data;
}

bool TlsLink::Connected() const { return impl_->state == Impl::State::Open; }

}  // namespace quillmark
