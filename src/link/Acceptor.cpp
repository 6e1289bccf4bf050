/*
 * Runs the accept loop of a listening TCP socket on the shared event loop. Listen binds a new
 * socket and Adopt takes over an open descriptor; both then start AcceptNext, which sets the
 * options of each accepted connection, passes it to OnAccept and asks for the next. The state sits
 * in a shared Impl that pending handlers keep alive, so they can outlast the Acceptor; they look
 * at `owner` and `listening` before they act.
 */
#include "link/Acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/Asio.h"
#include "common/Error.h"
#include "common/InterfaceAddress.h"
#include "common/EventLoop.h"

namespace quillmark {

struct Acceptor::Impl : std::enable_shared_from_this<Acceptor::Impl> {
  explicit Impl(Acceptor* o) : owner(o), acceptor(EventLoop()), retry(EventLoop()) {}

  Acceptor* owner;  // cleared by Close and destruction: no more events
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retry;
  bool noDelay = true;
  int32_t keepAliveSeconds = 0;
  bool listening = false;

  void AcceptNext() {
    acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, Socket::Handle peer) {
      // Closing the socket completes the pending accept with an error; this check ends the chain
      // there, before the error could arm the retry timer.
      if (!self->owner || !self->listening) return;
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly
        // rather than spin.
        self->retry.expires_after(std::chrono::milliseconds(100));
        // Close cancels this wait, but a completion already queued can still arrive without an
        // error, so the state is checked again.
        self->retry.async_wait([self](const asio::error_code& e) {
          if (!e && self->owner && self->listening) self->AcceptNext();
        });
        return;
      }
      asio::error_code ignored;
      peer.set_option(asio::ip::tcp::no_delay(self->noDelay), ignored);
      KeepAlive(peer, self->keepAliveSeconds);
      if (self->owner->OnAccept) self->owner->OnAccept(std::move(peer));
      // OnAccept may have closed the acceptor, so both are read afresh before the next accept.
      if (self->owner && self->listening) self->AcceptNext();
    });
  }
};

Acceptor::Acceptor() : impl_(std::make_shared<Impl>(this)) {}

Acceptor::~Acceptor() { Close(); }

void Acceptor::KeepAlive(Socket::Handle& handle, int32_t idleSeconds) {
  if (idleSeconds <= 0 || !handle.is_open()) return;
  // The kernel takes at most this many idle seconds.
  const int idle = std::min(idleSeconds, 32767);
  const int interval = kKeepAliveInterval, probes = kKeepAliveProbes, on = 1;
  // Unacknowledged data may wait as long as an idle peer takes to be found dead: 60 idle seconds
  // give (60 + 10 * 3) * 1000 = 90000 ms. The sum is made in 64 bits and capped before it is
  // narrowed.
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

namespace {
// Opens `a` and binds it to `address`:`port` as a listener is bound.
void Bind(asio::ip::tcp::acceptor& a, std::string_view address, int32_t port, asio::error_code& ec) {
  // Checked before the cast to 16 bits below, which would turn 65536 into port 0. A bad port or
  // address throws; failures of the socket itself come back in `ec`.
  if (port < 0 || port > 65535)
    throw Error(ErrorNumber::Overflow, "Port " + std::to_string(port) + " is out of range");
  auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) throw Error(ErrorNumber::Socket, "Invalid address " + std::string(address));
  asio::ip::tcp::endpoint endpoint(addr, static_cast<uint16_t>(port));
  a.open(endpoint.protocol(), ec);
  // Has to be set before the bind, so that a restart is not refused over old connections still in
  // TIME_WAIT. Each step runs only if the ones before it succeeded, so `ec` keeps the first
  // failure.
  if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  // The shared address may not be on this machine yet (the cluster manager
  // moves it): the listener opens anyway and serves once it arrives.
  if (!ec && !SharedAddress().empty() && address == SharedAddress())
    a.set_option(asio::detail::socket_option::boolean<IPPROTO_IP, IP_FREEBIND>(true), ec);
  if (!ec) a.bind(endpoint, ec);
}

std::string CannotListen(std::string_view address, int32_t port, const asio::error_code& ec) {
  return "Cannot listen on " + std::string(address) + " port " + std::to_string(port) + ": " + ec.message();
}
}  // namespace

// Makes the same bind as Listen, on a socket of its own that never listens, so the answer holds
// only for this moment.
std::string Acceptor::Taken(std::string_view address, int32_t port) {
  asio::ip::tcp::acceptor probe(EventLoop());
  asio::error_code ec;
  try {
    Bind(probe, address, port, ec);
  } catch (const Error& e) {
    return e.Description();
  }
  // A separate code, so that closing the probe does not overwrite the result of the bind.
  asio::error_code ignored;
  probe.close(ignored);
  return ec ? CannotListen(address, port, ec) : std::string();
}

void Acceptor::Listen(std::string_view address, int32_t port, bool noDelay, int32_t keepAliveSeconds) {
  asio::error_code ec;
  auto& a = impl_->acceptor;
  Bind(a, address, port, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    // Closed again because opening a socket that is already open fails, which would spoil a later
    // Listen.
    a.close(ignored);
    throw Error(ErrorNumber::Socket, CannotListen(address, port, ec));
  }
  impl_->noDelay = noDelay;
  impl_->keepAliveSeconds = keepAliveSeconds;
  impl_->listening = true;
  impl_->AcceptNext();
}

void Acceptor::Adopt(int fd, bool noDelay, int32_t keepAliveSeconds) {
  asio::error_code ec;
  impl_->acceptor.assign(DescriptorProtocol(fd), fd, ec);
  if (ec) throw Error(ErrorNumber::Socket, "Cannot take over a listener: " + ec.message());
  impl_->acceptor.non_blocking(true, ec);
  impl_->noDelay = noDelay;
  impl_->keepAliveSeconds = keepAliveSeconds;
  impl_->listening = true;
  // The handler holds Impl, not the Acceptor, which may be closed or destroyed before the loop
  // gets to it.
  asio::post(EventLoop(), [self = impl_] {
    if (self->owner && self->listening) self->AcceptNext();
  });
}

int Acceptor::Descriptor() const {
  if (!impl_->listening || !impl_->acceptor.is_open()) return -1;
  // The cast is needed because native_handle is not const. The descriptor still belongs to the
  // acceptor.
  return const_cast<asio::ip::tcp::acceptor&>(impl_->acceptor).native_handle();
}

bool Acceptor::Listening() const { return impl_->listening; }

// May run more than once, as the destructor calls it too. Cancelling the timer and closing the
// socket make the pending handlers complete and let go of Impl.
void Acceptor::Close() {
  impl_->owner = nullptr;
  impl_->listening = false;
  asio::error_code ignored;
  impl_->retry.cancel();
  if (impl_->acceptor.is_open()) impl_->acceptor.close(ignored);
}

}  // namespace quillmark
