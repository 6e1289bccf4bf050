#include "link/Socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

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

struct Socket::Impl : std::enable_shared_from_this<Socket::Impl> {
  explicit Impl(Socket* o) : owner(o), socket(EventLoop()) {}

  Socket* owner;  // cleared by Close and destruction: no more events
  asio::ip::tcp::socket socket;
  std::unique_ptr<asio::steady_timer> drainDeadline;  // only while a closed socket drains
  uint64_t* counted = nullptr;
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
  std::function<void()> left;  // when the drain of a close has ended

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
    if (!closeAfterWrite) return;
    if (left) std::exchange(left, nullptr)();
    Shut();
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
    left = nullptr;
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

asio::ip::tcp DescriptorProtocol(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET6)
    return asio::ip::tcp::v6();
  return asio::ip::tcp::v4();
}

void Socket::Adopt(int fd, std::string_view unsent) {
  Impl& s = *impl_;
  asio::error_code ec;
  s.socket.assign(DescriptorProtocol(fd), fd, ec);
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
  if (impl_->counted) *impl_->counted += data.size();
  return data;
}

void Socket::CountReceived(uint64_t& counter) { impl_->counted = &counter; }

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

void Socket::CloseWhenSent(std::function<void()> left) {
  Impl& s = *impl_;
  const bool queued = s.writing || !s.outbox.empty();
  if (queued && s.state == State::Connected && !s.closeAfterWrite) {
    s.left = std::move(left);
    return Close();
  }
  if (s.state == State::Connected && left) left();
  Close();
}

enum Socket::State Socket::State() const { return impl_->state; }

size_t Socket::OutputCapacity() const { return impl_->outbox.capacity() + impl_->inflight.capacity(); }

}  // namespace quillmark
