#include "common/Socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/Asio.h"

#include "common/Error.h"
#include "common/EventLoop.h"

namespace quillmark {

namespace {
// Received bytes are read into one buffer shared by every socket: a read is
// consumed before the next event, so no connection needs its own.
constexpr size_t kReadChunk = 64 * 1024;
// A key, a reply or a command string fits; more is drained at once.
constexpr size_t kOwnReadBuffer = 1024;
char* ReadBuffer() {
  static char buffer[kReadChunk];
  return buffer;
}
}  // namespace

// What only a listener needs; connections, thousands of them, go without.
struct Listener {
  Listener() : acceptor(EventLoop()), retry(EventLoop()) {}
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retry;
};

struct Socket::Impl : std::enable_shared_from_this<Socket::Impl> {
  explicit Impl(Socket* o) : owner(o), socket(EventLoop()) {}

  Socket* owner;  // cleared by Close and destruction: no more events
  asio::ip::tcp::socket socket;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<asio::steady_timer> drainDeadline;  // only while a closed socket drains
  bool noDelay = true;
  int32_t keepAliveSeconds = 0;
  enum Socket::State state = State::Closed;
  std::string remoteAddress;
  std::string_view received;
  std::unique_ptr<char[]> inbox;
  size_t inboxSize = kOwnReadBuffer;
  std::string outbox, inflight;
  size_t inflightSent = 0;  // of inflight, what is on the wire already
  bool writing = false;
  bool flushScheduled = false;
  bool closeAfterWrite = false;

  void AcceptNext() {
    listener->acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, Handle peer) {
      if (!self->owner || self->state != State::Listening) return;
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly
        // rather than spin.
        self->listener->retry.expires_after(std::chrono::milliseconds(100));
        self->listener->retry.async_wait([self](const asio::error_code& e) {
          if (!e && self->owner && self->state == State::Listening) self->AcceptNext();
        });
        return;
      }
      asio::error_code ignored;
      peer.set_option(asio::ip::tcp::no_delay(self->noDelay), ignored);
      KeepAlive(peer, self->keepAliveSeconds);
      if (self->owner->OnAccept) self->owner->OnAccept(std::move(peer));
      if (self->owner && self->state == State::Listening) self->AcceptNext();
    });
  }

  // A read waits on a small buffer of the connection's own, so that a wait
  // needs no system call to arm; a read that fills it is drained into the
  // shared buffer.
  void WaitRead() {
    if (!inbox) inbox = std::make_unique<char[]>(inboxSize);
    socket.async_read_some(asio::buffer(inbox.get(), inboxSize),
                           [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                             self->Readable(ec, n);
                           });
  }

  void Readable(const asio::error_code& ec, size_t n) {
    if (!owner || state != State::Connected) return;
    if (ec || n == 0) return PeerClosed();
    const char* data = inbox.get();
    if (n == inboxSize) {
      std::memcpy(ReadBuffer(), inbox.get(), n);
      asio::error_code more;
      while (n < kReadChunk && !more)
        n += socket.read_some(asio::buffer(ReadBuffer() + n, kReadChunk - n), more);
      data = ReadBuffer();
      // A busy link (a host's) gets a buffer that takes a whole read.
      if (inboxSize < kReadChunk) {
        inboxSize *= 4;
        inbox.reset();
      }
    }
    received = std::string_view(data, n);
    auto keep = shared_from_this();
    if (owner->OnReceive) owner->OnReceive();
    received = {};
    if (owner && state == State::Connected) WaitRead();
  }

  void PeerClosed() {
    if (state != State::Connected) return;
    state = State::Closing;
    auto keep = shared_from_this();
    if (owner && owner->OnClose) owner->OnClose();
  }

  // What one handler turn sends to a connection leaves in one write.
  void ScheduleFlush() {
    if (flushScheduled || writing) return;
    flushScheduled = true;
    asio::post(EventLoop(), [self = shared_from_this()] { self->Flush(); });
  }

  void Flush() {
    flushScheduled = false;
    if (writing || outbox.empty() || !socket.is_open()) return;
    asio::error_code ec;
    const size_t n = socket.write_some(asio::buffer(outbox), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      outbox.clear();
      if (closeAfterWrite) return Shut();
      return PeerClosed();
    }
    outbox.erase(0, ec ? 0 : n);
    if (!outbox.empty()) return StartWrite();
    Sent();
  }

  void StartWrite() {
    writing = true;
    inflight.swap(outbox);
    outbox.clear();
    inflightSent = 0;
    WriteMore();
  }

  // Waits for room, then writes what fits at once, so that what is on the
  // wire is counted the moment it leaves: an upgrade hands over exactly the
  // rest. (An asynchronous write may already have left when the loop pauses
  // for the upgrade, its completion not yet run, and would be sent twice.)
  void WriteMore() {
    socket.async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const asio::error_code& ec) { self->Writable(ec); });
  }

  void Writable(asio::error_code ec) {
    size_t n = 0;
    if (!ec && socket.is_open()) {
      n = socket.write_some(asio::buffer(inflight.data() + inflightSent, inflight.size() - inflightSent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return WriteMore();
    }
    Written(ec, n);
  }

  void Written(const asio::error_code& ec, size_t n) {
    if (!ec) {
      inflightSent += n;
      if (inflightSent < inflight.size()) return WriteMore();
    }
    writing = false;
    inflightSent = 0;
    inflight.clear();
    if (ec) {
      outbox.clear();
      if (closeAfterWrite) return Shut();
      return PeerClosed();
    }
    if (!outbox.empty()) return StartWrite();
    Sent();
  }

  void Sent() {
    ReleaseIdleBuffers();
    if (closeAfterWrite) return Shut();
    if (owner && owner->OnDone) {
      auto done = owner->OnDone;  // the handler may drop this socket
      done(Method::Send);
    }
  }

  // A burst to a slow peer must not pin its buffers for the rest of the
  // connection.
  void ReleaseIdleBuffers() {
    if (outbox.capacity() + inflight.capacity() <= kIdleOutputCapacity) return;
    if (outbox.empty()) std::string().swap(outbox);
    if (inflight.empty() && !writing) std::string().swap(inflight);
  }

  void Shut() {
    asio::error_code ignored;
    if (drainDeadline) drainDeadline->cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::string().swap(outbox);
    if (!writing) std::string().swap(inflight);
  }

  // The peer had its time to take the output: reset the connection, so
  // neither the descriptor nor the unsent bytes stay behind.
  void StartDrainDeadline() {
    drainDeadline = std::make_unique<asio::steady_timer>(EventLoop(), kDrainDeadline);
    drainDeadline->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || !self->socket.is_open()) return;
      asio::error_code ignored;
      self->socket.set_option(asio::socket_base::linger(true, 0), ignored);
      self->socket.close(ignored);
      std::string().swap(self->outbox);
    });
  }
};

Socket::Socket() : impl_(std::make_shared<Impl>(this)) {}

Socket::~Socket() { Close(); }

void Socket::KeepAlive(Handle& handle, int32_t idleSeconds) {
  if (idleSeconds <= 0 || !handle.is_open()) return;
  // The kernel takes at most this many idle seconds.
  const int idle = std::min(idleSeconds, 32767);
  const int interval = kKeepAliveInterval, probes = kKeepAliveProbes, on = 1;
  const int64_t userTimeoutMs = (int64_t{idle} + int64_t{interval} * probes) * 1000;
  const unsigned userTimeout = static_cast<unsigned>(std::min<int64_t>(userTimeoutMs, INT32_MAX));
  const int fd = handle.native_handle();
  // Best effort: a connection without keepalive still works.
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void Socket::Listen(std::string_view address, int32_t port, bool noDelay, int32_t keepAliveSeconds) {
  if (port < 0 || port > 65535)
    throw Error(ErrorNumber::Overflow, "Port " + std::to_string(port) + " is out of range");
  asio::error_code ec;
  auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) throw Error(ErrorNumber::Socket, "Invalid address " + std::string(address));
  asio::ip::tcp::endpoint endpoint(addr, static_cast<uint16_t>(port));
  impl_->listener = std::make_unique<Listener>();
  auto& a = impl_->listener->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    a.close(ignored);
    throw Error(ErrorNumber::Socket, "Cannot listen on " + std::string(address) + " port " +
                                         std::to_string(port) + ": " + ec.message());
  }
  impl_->noDelay = noDelay;
  impl_->keepAliveSeconds = keepAliveSeconds;
  impl_->state = State::Listening;
  impl_->AcceptNext();
}

void Socket::SetHandle(Handle handle) {
  impl_->socket = std::move(handle);
  asio::error_code ec;
  impl_->socket.non_blocking(true, ec);
  auto remote = impl_->socket.remote_endpoint(ec);
  impl_->remoteAddress = ec ? std::string() : remote.address().to_string();
  if (ec) {
    impl_->state = State::Closing;
    return;
  }
  impl_->state = State::Connected;
  impl_->WaitRead();
}

namespace {
// The protocol of a descriptor's own address, so it can be wrapped again.
asio::ip::tcp Protocol(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET6)
    return asio::ip::tcp::v6();
  return asio::ip::tcp::v4();
}
}  // namespace

void Socket::Adopt(int fd, std::string_view unsent) {
  Impl& s = *impl_;
  asio::error_code ec;
  s.socket.assign(Protocol(fd), fd, ec);
  if (ec) throw Error(ErrorNumber::Socket, "Cannot take over a connection: " + ec.message());
  s.socket.non_blocking(true, ec);
  auto remote = s.socket.remote_endpoint(ec);
  s.remoteAddress = ec ? std::string() : remote.address().to_string();
  s.state = State::Connected;
  s.outbox.assign(unsent);
  // Arming a read may read at once: nothing is taken from the wire before
  // this process runs its loop, so a refused takeover loses no key.
  asio::post(EventLoop(), [self = impl_] {
    if (!self->owner || self->state != State::Connected) return;
    self->WaitRead();
    if (!self->outbox.empty()) self->ScheduleFlush();
  });
}

void Socket::AdoptListener(int fd, bool noDelay, int32_t keepAliveSeconds) {
  impl_->listener = std::make_unique<Listener>();
  asio::error_code ec;
  impl_->listener->acceptor.assign(Protocol(fd), fd, ec);
  if (ec) throw Error(ErrorNumber::Socket, "Cannot take over a listener: " + ec.message());
  impl_->listener->acceptor.non_blocking(true, ec);
  impl_->noDelay = noDelay;
  impl_->keepAliveSeconds = keepAliveSeconds;
  impl_->state = State::Listening;
  asio::post(EventLoop(), [self = impl_] {
    if (self->owner && self->state == State::Listening) self->AcceptNext();
  });
}

int Socket::ListenerDescriptor() const {
  const Impl& s = *impl_;
  if (s.state != State::Listening || !s.listener || !s.listener->acceptor.is_open()) return -1;
  return const_cast<asio::ip::tcp::acceptor&>(s.listener->acceptor).native_handle();
}

std::optional<StreamHandOver> Socket::HandOver() const {
  const Impl& s = *impl_;
  if (s.state != State::Connected || !s.socket.is_open() || s.closeAfterWrite) return std::nullopt;
  StreamHandOver handOver;
  handOver.descriptor = const_cast<asio::ip::tcp::socket&>(s.socket).native_handle();
  if (s.writing) handOver.unsent.assign(s.inflight, s.inflightSent);
  handOver.unsent.append(s.outbox);
  return handOver;
}

const std::string& Socket::RemoteAddress() const { return impl_->remoteAddress; }

std::string_view Socket::Read() {
  std::string_view data = impl_->received;
  impl_->received = {};
  return data;
}

void Socket::Send(std::string_view data) {
  Impl& s = *impl_;
  if (s.state != State::Connected)
    throw Error(ErrorNumber::Socket, "The connection is not open");
  if (data.empty()) return;
  if (s.outbox.size() + s.inflight.size() + data.size() > kMaxPendingOutput)
    throw Error(ErrorNumber::Socket, "Send failed: the peer is not reading its output");
  s.outbox.append(data);
  s.ScheduleFlush();
}

void Socket::Close() {
  Impl& s = *impl_;
  s.owner = nullptr;
  asio::error_code ignored;
  if (s.listener) {
    s.listener->retry.cancel();
    if (s.listener->acceptor.is_open()) s.listener->acceptor.close(ignored);
  }
  // Already draining under its deadline: a second Close (the owner's
  // destruction) must not cut the drain short.
  if (s.closeAfterWrite) return;
  if (s.socket.is_open()) {
    // A peer that has only stopped sending may still read what it was sent.
    const bool peerMayRead = s.state == State::Connected || s.state == State::Closing;
    if ((s.writing || !s.outbox.empty()) && peerMayRead) {
      // Let what is queued reach the peer, then close.
      s.closeAfterWrite = true;
      s.socket.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
      if (!s.writing) s.StartWrite();
      if (!s.drainDeadline) s.StartDrainDeadline();
    } else {
      s.Shut();
    }
  }
  s.state = State::Closed;
}

enum Socket::State Socket::State() const { return impl_->state; }

size_t Socket::OutputCapacity() const { return impl_->outbox.capacity() + impl_->inflight.capacity(); }

}  // namespace quillmark
