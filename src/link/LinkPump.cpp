#include "link/LinkPump.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>
#include <utility>

#include "common/Error.h"
#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "link/HandshakeTurns.h"

namespace quillmark {

namespace {
// What a link keeps of its outbox once a burst has left.
constexpr size_t kIdleOutbox = 64 * 1024;
}  // namespace

struct LinkPump::Impl final : std::enable_shared_from_this<LinkPump::Impl>, LinkTransport::Receiver {
  enum class State { Handshake, Open, Closing, Closed };

  Impl(LinkPump* o, std::unique_ptr<LinkTransport> t)
      : owner(o), transport(std::move(t)), descriptor(EventLoop()), timer(EventLoop()) {
    Live().insert(this);
  }

  ~Impl() {
    if (state != State::Closed) Teardown();
    Live().erase(this);
  }

  // Every link not yet destroyed, draining ones included.
  static std::unordered_set<Impl*>& Live() {
    static std::unordered_set<Impl*> live;
    return live;
  }

  LinkPump* owner;  // cleared by destruction: no more events
  std::unique_ptr<LinkTransport> transport;
  LinkTransport::Descriptor descriptor;
  asio::steady_timer timer;  // the handshake's deadline, then the drain's
  State state = State::Handshake;
  std::string address;
  std::string_view received;
  std::string outbox;
  bool readWait = false, writeWait = false, stepping = false, stepPosted = false;
  std::function<void(const HandshakeResult&)> handshakeDone;
  // A handshake step on a crypto thread: nothing else touches the transport
  // until it is back. What came meanwhile waits for it.
  bool away = false, readyMeanwhile = false;
  std::optional<HandshakeResult> failMeanwhile;
  LinkTransport::Progress progress = LinkTransport::Progress::Again;
  HandshakeResult stepFailure;

  void Start(Socket::Handle handle) {
    asio::error_code ec;
    const auto endpoint = handle.remote_endpoint(ec);
    if (!ec) address = endpoint.address().to_string();
    const int fd = handle.release(ec);
    if (ec) throw Error(ErrorNumber::Socket, "The connection could not be taken: " + ec.message());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      throw Error(ErrorNumber::Socket, "The connection could not be taken: " + ec.message());
    }
    transport->Start(fd);
  }

  void Handshake(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), seconds](const asio::error_code& ec) {
      if (ec || self->state != State::Handshake) return;
      self->Fail({HandshakeResult::Kind::TimedOut,
                  "the handshake did not finish within " + std::to_string(seconds) + " s"});
    });
    Ready();
  }

  // A handshake step waits its turn (on a crypto thread when the transport
  // allows); a link in session goes at once.
  void Ready() {
    if (state != State::Handshake) return Step();
    if (away) {
      readyMeanwhile = true;
      return;
    }
    away = true;
    auto step = [self = shared_from_this()] {
      // Ended while it waited (all of a kind at shutdown): nothing is left to step.
      if (self->state != State::Handshake) return;
      self->transport->BeginStep();
      self->stepFailure = {};
      self->progress = self->transport->Handshake(self->stepFailure);
    };
    auto after = [self = shared_from_this()] { self->StepBack(); };
    if (transport->StepsAway())
      HandshakeTurns::Take(std::move(step), std::move(after));
    else
      HandshakeTurns::TakeHere(std::move(step), std::move(after));
  }

  // On the event loop again, after a handshake step.
  void StepBack() {
    away = false;
    if (state != State::Handshake) return;  // ended meanwhile, at shutdown
    if (failMeanwhile) return Fail(*std::exchange(failMeanwhile, std::nullopt));
    switch (progress) {
      case LinkTransport::Progress::Failed: return Fail(std::move(stepFailure));
      case LinkTransport::Progress::Again:
        if (std::exchange(readyMeanwhile, false)) return Ready();
        return Arm();
      case LinkTransport::Progress::Done: break;
    }
    readyMeanwhile = false;
    auto keep = shared_from_this();
    stepping = true;
    timer.cancel();
    state = State::Open;
    Done({});
    Advance();
    stepping = false;
    Arm();
  }

  void Step() {
    if (stepping || state == State::Closed || state == State::Handshake) return;
    auto keep = shared_from_this();
    stepping = true;
    transport->BeginStep();
    Advance();
    stepping = false;
    Arm();
  }

  // After the handshake.
  void Advance() {
    transport->Poll();
    if (state == State::Open) {
      switch (transport->Receive(*this)) {
        case LinkTransport::Input::Idle: break;
        case LinkTransport::Input::More: PostStep(); break;
        case LinkTransport::Input::Gone: return PeerGone();
        case LinkTransport::Input::Ending: return PeerEnding();
      }
    }
    // What the reads made the session draw leaves in the same turn.
    if (state == State::Open || state == State::Closing) Flush();
    if (state == State::Closing && transport->Shut(outbox.empty())) Teardown();
  }

  bool Received(std::string_view data) override {
    received = data;
    if (owner && owner->OnReceive) owner->OnReceive();
    received = {};
    return state == State::Open;
  }

  void Flush() {
    while (!outbox.empty()) {
      const LinkTransport::Written written = transport->Write(outbox);
      switch (written.kind) {
        case LinkTransport::Written::Kind::Wrote: outbox.erase(0, written.n); continue;
        case LinkTransport::Written::Kind::Again: return;
        case LinkTransport::Written::Kind::Failed:
          outbox.clear();
          if (state == State::Closing) return Teardown();
          return PeerGone();
      }
    }
    // A burst to a slow peer must not pin its buffer for the rest of the link.
    if (outbox.capacity() > kIdleOutbox) std::string().swap(outbox);
  }

  void PostStep() {
    if (stepPosted) return;
    stepPosted = true;
    asio::post(EventLoop(), [self = shared_from_this()] {
      self->stepPosted = false;
      self->Ready();
    });
  }

  // Waits for what the transport needs next.
  void Arm() {
    if (state == State::Closed || !descriptor.is_open()) return;
    if (transport->InputLeft(descriptor.native_handle())) PostStep();
    if (!readWait) {
      readWait = true;
      descriptor.async_wait(LinkTransport::Descriptor::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        self->readWait = false;
        if (!ec) self->Ready();
      });
    }
    if (transport->WantsWrite() && !writeWait) {
      writeWait = true;
      descriptor.async_wait(LinkTransport::Descriptor::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        self->writeWait = false;
        if (!ec) self->Ready();
      });
    }
  }

  void Done(const HandshakeResult& result) {
    auto done = std::move(handshakeDone);
    handshakeDone = nullptr;
    if (done) done(result);
  }

  // The handshake failed, ran out of time or was closed.
  void Fail(HandshakeResult failure) {
    if (state != State::Handshake) return;
    if (away) {
      if (!failMeanwhile) failMeanwhile = std::move(failure);
      return;
    }
    transport->Explain(failure);
    Teardown();
    Done(failure);
  }

  // The peer has gone: the link ends at once.
  void PeerGone() {
    if (state != State::Open) return;
    Teardown();
    auto keep = shared_from_this();
    if (owner && owner->OnClose) owner->OnClose();
  }

  // The peer is ending the link: it drains, and says goodbye as it goes.
  void PeerEnding() {
    DrainFor(Socket::kDrainDeadline);
    if (owner && owner->OnClose) owner->OnClose();
    if (state == State::Closing && transport->Shut(outbox.empty())) Teardown();
  }

  // Queued output may drain for a bounded time; then the connection goes.
  void DrainFor(std::chrono::milliseconds limit) {
    state = State::Closing;
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Teardown();
    });
  }

  void Close() {
    if (state == State::Handshake) return Fail({HandshakeResult::Kind::Closed, "closed"});
    if (state != State::Open) return;
    DrainFor(Socket::kDrainDeadline);
    if (!stepping) Step();
  }

  // Never from inside the transport's library callbacks.
  void Teardown() {
    state = State::Closed;
    timer.cancel();
    transport->Teardown(descriptor);
  }
};

LinkPump::LinkPump(Socket::Handle handle, std::unique_ptr<LinkTransport> transport)
    : impl_(std::make_shared<Impl>(this, std::move(transport))) {
  impl_->Start(std::move(handle));
}

LinkPump::~LinkPump() {
  impl_->owner = nullptr;
  impl_->handshakeDone = nullptr;
  impl_->Close();
}

void LinkPump::Handshake(std::chrono::milliseconds limit, std::function<void(const HandshakeResult&)> done) {
  impl_->handshakeDone = std::move(done);
  impl_->Handshake(limit);
}

const LinkTransport& LinkPump::Below() const { return *impl_->transport; }

void LinkPump::Send(std::string_view data) {
  Impl& s = *impl_;
  if (s.state != Impl::State::Open) throw Error(ErrorNumber::Socket, "The connection is not open");
  if (s.outbox.size() + s.transport->Held() + data.size() > Socket::kMaxPendingOutput)
    throw Error(ErrorNumber::Socket, "Send failed: the peer is not reading its output");
  s.outbox.append(data);
  if (s.stepping) return;  // the step under way sends it
  s.Flush();
  s.Arm();
}

void LinkPump::Close() { impl_->Close(); }

void LinkPump::CloseAll(Transport transport) {
  // No crypto thread may be inside a transport as it goes.
  HandshakeTurns::Drain();
  const auto live = Impl::Live();
  for (Impl* impl : live) {
    if (impl->transport->Kind() != transport) continue;
    impl->handshakeDone = nullptr;
    impl->Teardown();
  }
}

const std::string& LinkPump::RemoteAddress() const { return impl_->address; }

std::string_view LinkPump::Read() {
  std::string_view data = impl_->received;
  impl_->received = {};
  Counters().bytesFromTerminals += data.size();
  return data;
}

bool LinkPump::Connected() const { return impl_->state == Impl::State::Open; }

Transport LinkPump::Kind() const { return impl_->transport->Kind(); }

}  // namespace quillmark
