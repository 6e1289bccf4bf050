#include "net/TlsLink.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <unordered_set>

#include "common/Error.h"
#include "common/EventLoop.h"

namespace quillmark {

namespace {
// A key, a reply or a command string fits; TLS records are read whole by
// the engine, so a bigger read only costs idle memory.
constexpr size_t kReadChunk = 2048;
}  // namespace

struct TlsLink::Impl : std::enable_shared_from_this<TlsLink::Impl> {
  Impl(TlsLink* o, Socket::Handle handle, asio::ssl::context& context)
      : owner(o), stream(std::move(handle), context), timer(EventLoop()) {
    Live().insert(this);
    asio::error_code ec;
    const auto endpoint = stream.lowest_layer().remote_endpoint(ec);
    if (!ec) address = endpoint.address().to_string();
  }

  ~Impl() { Live().erase(this); }

  // Every link not yet destroyed, draining ones included.
  static std::unordered_set<Impl*>& Live() {
    static std::unordered_set<Impl*> live;
    return live;
  }

  enum class State { Handshake, Open, Closing, Closed };

  TlsLink* owner;  // cleared by destruction: no more events
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  asio::steady_timer timer;
  State state = State::Handshake;
  std::string address;
  std::unique_ptr<char[]> inbox;
  std::string_view received;
  std::string outbox, inflight;
  bool writing = false;
  std::function<void(const std::string&)> handshakeDone;

  void Handshake(std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    timer.async_wait([self = shared_from_this(), seconds](const asio::error_code& ec) {
      if (ec || self->state != State::Handshake) return;
      self->Finish("the handshake did not finish within " + std::to_string(seconds) + " s");
    });
    stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const asio::error_code& ec) {
      if (self->state != State::Handshake) return;
      if (ec) return self->Finish(Reason(ec));
      self->timer.cancel();
      self->state = State::Open;
      self->Done("");
      if (self->state == State::Open) self->WaitRead();
    });
  }

  static std::string Reason(const asio::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "the peer closed the connection";
    std::string text = ec.message();
    return text.empty() ? "handshake failed" : text;
  }

  void Done(const std::string& failure) {
    // Moved out before the call, so the callback runs at most once even if it closes the link.
    auto done = std::move(handshakeDone);
    handshakeDone = nullptr;
    if (done) done(failure);
  }

  // The handshake failed or ran out of time.
  void Finish(std::string failure) {
    // Set first, because Shut does nothing while the state is Handshake.
    state = State::Closed;
    Shut();
    Done(failure);
  }

  void WaitRead() {
    if (!inbox) inbox = std::make_unique<char[]>(kReadChunk);
    stream.async_read_some(asio::buffer(inbox.get(), kReadChunk),
                           [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                             self->Readable(ec, n);
                           });
  }

  void Readable(const asio::error_code& ec, size_t n) {
    if (state != State::Open) return;
    if (ec || n == 0) return PeerClosed();
    received = std::string_view(inbox.get(), n);
    auto keep = shared_from_this();
    if (owner && owner->OnReceive) owner->OnReceive();
    received = {};
    if (state == State::Open) WaitRead();
  }

  void PeerClosed() {
    if (state != State::Open) return;
    // Set before OnClose runs, so a Close made by that handler has no effect.
    state = State::Closed;
    Shut();
    auto keep = shared_from_this();
    if (owner && owner->OnClose) owner->OnClose();
  }

  void Write() {
    if (writing || outbox.empty()) return;
    writing = true;
    inflight.swap(outbox);
    asio::async_write(stream, asio::buffer(inflight), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      self->writing = false;
      self->inflight.clear();
      if (self->inflight.capacity() > 64 * 1024) self->inflight.shrink_to_fit();
      if (ec) {
        if (self->state == State::Closing) return self->Shut();
        return self->PeerClosed();
      }
      if (self->state == State::Closing && self->outbox.empty()) return self->ShutdownTls();
      if (self->state == State::Open || self->state == State::Closing) self->Write();
    });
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
    if (!writing && outbox.empty()) ShutdownTls();
    else Write();
  }

  // The close_notify, then the connection.
  void ShutdownTls() {
    asio::error_code ignored;
    stream.lowest_layer().cancel(ignored);
    stream.async_shutdown([self = shared_from_this()](const asio::error_code&) { self->Shut(); });
  }

  void Shut() {
    if (state != State::Closed && state != State::Closing) return;
    state = State::Closed;
    asio::error_code ignored;
    timer.cancel();
    stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
  }
};

TlsLink::TlsLink(Socket::Handle handle, asio::ssl::context& context)
    : impl_(std::make_shared<Impl>(this, std::move(handle), context)) {}

TlsLink::~TlsLink() {
  // Cleared before Close, so neither stream events nor the handshake callback reach the dead
  // object. Impl may live on until its output has drained or the deadline passes.
  impl_->owner = nullptr;
  impl_->handshakeDone = nullptr;
  impl_->Close();
}

void TlsLink::Handshake(std::chrono::milliseconds limit, std::function<void(const std::string&)> done) {
  impl_->handshakeDone = std::move(done);
  impl_->Handshake(limit);
}

std::string TlsLink::Version() const { return SSL_get_version(impl_->stream.native_handle()); }

std::string TlsLink::Cipher() const {
  const char* name = SSL_get_cipher_name(impl_->stream.native_handle());
  return name ? name : "";
}

std::string TlsLink::PeerSubject() const {
  X509* peer = SSL_get1_peer_certificate(impl_->stream.native_handle());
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
  if (impl_->outbox.size() + impl_->inflight.size() + data.size() > Socket::kMaxPendingOutput)
    throw Error(ErrorNumber::Socket, "Send failed: the peer is not reading its output");
  impl_->outbox.append(data);
  impl_->Write();
}

void TlsLink::Close() { impl_->Close(); }

void TlsLink::CloseAll() {
  const auto live = Impl::Live();
  for (Impl* impl : live) {
    impl->handshakeDone = nullptr;
    // Forced to Closing because Shut ignores links in Handshake or Open. Queued output is dropped,
    // and neither OnClose nor the handshake callback is called.
    if (impl->state != Impl::State::Closed) impl->state = Impl::State::Closing;
    impl->Shut();
  }
}

const std::string& TlsLink::RemoteAddress() const { return impl_->address; }

std::string_view TlsLink::Read() {
  // Hands the data out once: a second call gives an empty view. The bytes must be used before any
  // link reads again.
  std::string_view data = impl_->received;
  impl_->received = {};
  return data;
}

bool TlsLink::Connected() const { return impl_->state == Impl::State::Open; }

}  // namespace quillmark
