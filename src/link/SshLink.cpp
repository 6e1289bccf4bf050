#include "link/SshLink.h"

#include <fcntl.h>
#include <poll.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <unordered_set>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/Error.h"
#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "link/HandshakeTurns.h"

namespace quillmark {

namespace {
// Keys typed and pasted are small; more unread input than this is dropped.
constexpr size_t kMaxInbox = 64 * 1024;
// An SSH client tries its keys one by one; one that tries this many is not a terminal.
constexpr int kMaxDenied = 8;
constexpr size_t kMaxUserName = 64;
}  // namespace

struct SshLink::Impl : std::enable_shared_from_this<SshLink::Impl> {
  enum class State { KeyExchange, Authenticating, Open, Closing, Closed };

  Impl(SshLink* o, std::shared_ptr<const AuthorizedKeys> k)
      : owner(o), descriptor(EventLoop()), timer(EventLoop()), keys(std::move(k)) {
    Live().insert(this);
  }

  // Every link not yet destroyed, draining ones included.
  static std::unordered_set<Impl*>& Live() {
    static std::unordered_set<Impl*> live;
    return live;
  }

  SshLink* owner;  // cleared by destruction: no more events
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  std::shared_ptr<const AuthorizedKeys> keys;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  ssh_channel channel = nullptr;
  ssh_server_callbacks_struct serverCallbacks{};
  ssh_channel_callbacks_struct channelCallbacks{};
  State state = State::KeyExchange;
  std::string address, user, fingerprint, refusedKey;
  AuthorizedKeys::Entry entry;
  bool authenticated = false, pty = false, shell = false, peerClosed = false, peerChannelClosed = false,
       channelClosing = false;
  int denied = 0;
  bool readWait = false, writeWait = false, stepPosted = false, stepping = false;
  std::string inbox, delivered, outbox;
  std::string_view received;
  std::function<void(const std::string&)> handshakeDone;

  ~Impl() {
    Teardown();
    Live().erase(this);
  }

  void Start(Socket::Handle handle, ssh_bind bind) {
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
    session = ssh_new();
    if (!session) throw Error(ErrorNumber::Socket, "No SSH session could be made");
    ssh_callbacks_init(&serverCallbacks);
    serverCallbacks.userdata = this;
    serverCallbacks.auth_pubkey_function = &Impl::AuthPublicKey;
    serverCallbacks.channel_open_request_session_function = &Impl::OpenChannel;
    ssh_set_server_callbacks(session, &serverCallbacks);
    if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK)
      throw Error(ErrorNumber::Socket, std::string("The SSH session could not start: ") + ssh_get_error(bind));
    ssh_set_blocking(session, 0);
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
  }

  void Handshake(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), seconds](const asio::error_code& ec) {
      if (ec || self->state >= State::Open) return;
      self->Fail("the handshake did not finish within " + std::to_string(seconds) + " s");
    });
    Ready();
  }

  // --- libssh's callbacks: they only take note; the steps act afterwards.

  static int AuthPublicKey(ssh_session, const char* name, ssh_key_struct* key, char signatureState,
                           void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->user = std::string(name ? name : "").substr(0, kMaxUserName);
    const std::string offered = KeyFingerprint(key);
    const AuthorizedKeys::Entry* known = self->keys->Find(offered);
    if (!known) {
      self->refusedKey = offered;
      ++self->denied;
      return SSH_AUTH_DENIED;
    }
    if (signatureState == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // "that key would do"
    if (signatureState != SSH_PUBLICKEY_STATE_VALID) {
      ++self->denied;
      return SSH_AUTH_DENIED;
    }
    self->fingerprint = offered;
    self->entry = *known;
    self->authenticated = true;
    return SSH_AUTH_SUCCESS;
  }

  static ssh_channel OpenChannel(ssh_session session, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->authenticated || self->channel) return nullptr;
    self->channel = ssh_channel_new(session);
    if (!self->channel) return nullptr;
    ssh_callbacks_init(&self->channelCallbacks);
    self->channelCallbacks.userdata = self;
    self->channelCallbacks.channel_data_function = &Impl::Data;
    self->channelCallbacks.channel_eof_function = &Impl::Eof;
    self->channelCallbacks.channel_close_function = &Impl::ChannelClosed;
    self->channelCallbacks.channel_pty_request_function = &Impl::Pty;
    self->channelCallbacks.channel_shell_request_function = &Impl::Shell;
    self->channelCallbacks.channel_exec_request_function = &Impl::Exec;
    self->channelCallbacks.channel_pty_window_change_function = &Impl::WindowChange;
    ssh_set_channel_callbacks(self->channel, &self->channelCallbacks);
    return self->channel;
  }

  static int Data(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!isStderr && self->inbox.size() + length <= kMaxInbox) self->inbox.append(static_cast<const char*>(data), length);
    return static_cast<int>(length);
  }

  static void Eof(ssh_session, ssh_channel, void* userdata) { static_cast<Impl*>(userdata)->peerClosed = true; }

  static void ChannelClosed(ssh_session, ssh_channel, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->peerClosed = true;
    self->peerChannelClosed = true;
  }

  static int Pty(ssh_session, ssh_channel, const char*, int, int, int, int, void* userdata) {
    static_cast<Impl*>(userdata)->pty = true;
    return 0;
  }

  static int Shell(ssh_session, ssh_channel, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->pty) return -1;  // a terminal asks for its pty first
    self->shell = true;
    return 0;
  }

  static int Exec(ssh_session s, ssh_channel c, const char*, void* userdata) { return Shell(s, c, userdata); }

  // The size is the map's.
  static int WindowChange(ssh_session, ssh_channel, int, int, int, int, void*) { return 0; }

  // --- the steps, on the event loop.

  // A handshake step waits its turn; a link in session goes at once.
  void Ready() {
    if (state >= State::Open) return Step();
    HandshakeTurns::Enqueue([self = shared_from_this()] { self->Step(); });
  }

  void Step() {
    if (stepping || state == State::Closed) return;
    auto keep = shared_from_this();
    stepping = true;
    Advance();
    stepping = false;
    Arm();
  }

  void Advance() {
    if (state == State::KeyExchange) {
      const int rc = ssh_handle_key_exchange(session);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) return Fail(ssh_get_error(session));
      state = State::Authenticating;
      event = ssh_event_new();
      if (!event || ssh_event_add_session(event, session) != SSH_OK) return Fail("the SSH session could not be polled");
    }
    ssh_event_dopoll(event, 0);
    const bool gone = (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session);
    if (state == State::Authenticating) {
      if (gone) return Fail("the peer closed the connection before its session started");
      if (denied >= kMaxDenied) return Fail("too many keys refused");
      if (!(authenticated && channel && pty && shell)) return;
      state = State::Open;
      timer.cancel();
      Done("");
    }
    if (state == State::Open && !inbox.empty()) Deliver();
    if (state == State::Open && (gone || peerClosed)) return PeerClosed(gone);
    if (state == State::Open || state == State::Closing) FlushOutput();
    if (state == State::Closing) Closing(gone);
  }

  void Deliver() {
    delivered.swap(inbox);
    inbox.clear();
    received = delivered;
    if (owner && owner->OnReceive) owner->OnReceive();
    received = {};
    delivered.clear();
  }

  void FlushOutput() {
    while (!outbox.empty() && channel && ssh_channel_is_open(channel)) {
      const uint32_t window = ssh_channel_window_size(channel);
      if (window == 0) break;
      const size_t n = std::min<size_t>({outbox.size(), window, 32768});
      const int written = ssh_channel_write(channel, outbox.data(), static_cast<uint32_t>(n));
      if (written <= 0) break;
      outbox.erase(0, static_cast<size_t>(written));
    }
    if (outbox.empty() && outbox.capacity() > 64 * 1024) std::string().swap(outbox);
  }

  // The output drains, the channel is closed as a shell's is (exit status,
  // EOF, close), and the connection goes once the peer has closed its side
  // too, or at the drain deadline.
  void Closing(bool gone) {
    if (gone || !channel) return Teardown();
    if (!outbox.empty() && !peerClosed) return;  // waits for the peer's window
    if (!channelClosing) {
      channelClosing = true;
      ssh_channel_request_send_exit_status(channel, 0);
      ssh_channel_send_eof(channel);
      ssh_channel_close(channel);
    }
    if (peerChannelClosed && !(ssh_get_poll_flags(session) & SSH_WRITE_PENDING)) Teardown();
  }

  void DrainFor(std::chrono::milliseconds limit) {
    state = State::Closing;
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Teardown();
    });
  }

  // Waits for what the session needs next. Bytes left in the kernel after
  // libssh's read raise no new edge, so they are looked for first.
  void Arm() {
    if (state == State::Closed || !descriptor.is_open()) return;
    pollfd p{descriptor.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && !stepPosted) {
      stepPosted = true;
      asio::post(EventLoop(), [self = shared_from_this()] {
        self->stepPosted = false;
        self->Ready();
      });
    }
    if (!readWait) {
      readWait = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            [self = shared_from_this()](const asio::error_code& ec) {
                              self->readWait = false;
                              if (!ec) self->Ready();
                            });
    }
    if (!writeWait && (ssh_get_poll_flags(session) & SSH_WRITE_PENDING)) {
      writeWait = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                            [self = shared_from_this()](const asio::error_code& ec) {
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

  void Fail(std::string reason) {
    if (state >= State::Open) return;
    if (!refusedKey.empty() && !authenticated)
      reason += "; the key " + refusedKey + " is not in " + keys->Path();
    Teardown();
    Done(reason);
  }

  // The peer's EOF or close: the link ends, and says goodbye as it goes.
  void PeerClosed(bool gone) {
    DrainFor(Socket::kDrainDeadline);
    if (owner && owner->OnClose) owner->OnClose();
    if (state == State::Closing) Closing(gone);
  }

  void Close() {
    if (state < State::Open) return Fail("closed");
    if (state != State::Open) return;
    DrainFor(Socket::kDrainDeadline);
    if (!stepping) Step();
  }

  // Never from inside libssh: its callbacks only take note.
  void Teardown() {
    state = State::Closed;
    asio::error_code ignored;
    timer.cancel();
    const bool owned = session && descriptor.is_open() && ssh_get_fd(session) == descriptor.native_handle();
    if (owned) descriptor.release();  // libssh closes it
    else descriptor.close(ignored);
    if (event) {
      if (session) ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
      session = nullptr;
      channel = nullptr;
    }
  }
};

SshLink::SshLink(Socket::Handle handle, ssh_bind_struct* bind, std::shared_ptr<const AuthorizedKeys> keys)
    : impl_(std::make_shared<Impl>(this, std::move(keys))) {
  impl_->Start(std::move(handle), bind);
}

SshLink::~SshLink() {
  impl_->owner = nullptr;
  impl_->handshakeDone = nullptr;
  impl_->Close();
}

void SshLink::Handshake(std::chrono::milliseconds limit, std::function<void(const std::string&)> done) {
  impl_->handshakeDone = std::move(done);
  impl_->Handshake(limit);
}

const std::string& SshLink::Fingerprint() const { return impl_->fingerprint; }
const AuthorizedKeys::Entry& SshLink::KeyEntry() const { return impl_->entry; }
const std::string& SshLink::User() const { return impl_->user; }

void SshLink::Send(std::string_view data) {
  if (impl_->state != Impl::State::Open) throw Error(ErrorNumber::Socket, "The connection is not open");
  if (impl_->outbox.size() + data.size() > Socket::kMaxPendingOutput)
    throw Error(ErrorNumber::Socket, "Send failed: the peer is not reading its output");
  impl_->outbox.append(data);
  if (impl_->stepping) return;  // the step under way sends it
  impl_->FlushOutput();
  impl_->Arm();
}

void SshLink::Close() { impl_->Close(); }

void SshLink::CloseAll() {
  const auto live = Impl::Live();
  for (Impl* impl : live) impl->Teardown();
}

const std::string& SshLink::RemoteAddress() const { return impl_->address; }

std::string_view SshLink::Read() {
  std::string_view data = impl_->received;
  impl_->received = {};
  // The telnet stage counts them on the other links.
  Counters().bytesFromTerminals += data.size();
  return data;
}

bool SshLink::Connected() const { return impl_->state == Impl::State::Open; }

}  // namespace quillmark
