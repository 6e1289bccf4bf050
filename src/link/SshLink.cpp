#include "link/SshLink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <libssh/server.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Error.h"

namespace quillmark {

namespace {
// Keys typed and pasted are small; more unread input than this is dropped.
constexpr size_t kMaxInbox = 64 * 1024;
// An SSH client tries its keys one by one; one that tries this many is not a terminal.
constexpr int kMaxDenied = 8;
constexpr size_t kMaxUserName = 64;
// What libssh is given of the output at a time.
constexpr size_t kWriteChunk = 32768;
}  // namespace

SshLink::SshLink(ssh_bind_struct* bind, std::shared_ptr<const AuthorizedKeys> keys)
    : bind_(bind), keys_(std::move(keys)) {}

SshLink::~SshLink() = default;

void SshLink::Start(int fd) {
  SessionData& s = session_;
  s.session = ssh_new();
  if (!s.session) throw Error(ErrorNumber::Socket, "No SSH session could be made");
  ssh_callbacks_init(&s.callbacks);
  s.callbacks.userdata = this;
  s.callbacks.auth_pubkey_function = &SshLink::AuthPublicKey;
  s.callbacks.channel_open_request_session_function = &SshLink::OpenChannel;
  ssh_set_server_callbacks(s.session, &s.callbacks);
  // libssh closes its descriptor when the peer goes, on whichever thread
  // runs it: it gets a copy of its own, so the number the event loop waits
  // on is never closed, reused by a new connection and then closed again.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw Error(ErrorNumber::Socket, std::string("The SSH session could not start: ") + std::strerror(errno));
  // On failure the session holds the copy still; its teardown closes it.
  if (ssh_bind_accept_fd(bind_, s.session, copy) != SSH_OK)
    throw Error(ErrorNumber::Socket, std::string("The SSH session could not start: ") + ssh_get_error(bind_));
  ssh_set_blocking(s.session, 0);
  ssh_set_auth_methods(s.session, SSH_AUTH_METHOD_PUBLICKEY);
}

// --- libssh's callbacks.

int SshLink::AuthPublicKey(ssh_session, const char* name, ssh_key_struct* key, char signatureState, void* userdata) {
  SessionData& s = static_cast<SshLink*>(userdata)->session_;
  s.user = std::string(name ? name : "").substr(0, kMaxUserName);
  const std::string offered = KeyFingerprint(key);
  const AuthorizedKeys::Entry* known = static_cast<SshLink*>(userdata)->keys_->Find(offered);
  if (!known) {
    s.refusedKey = offered;
    ++s.denied;
    return SSH_AUTH_DENIED;
  }
  if (signatureState == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // "that key would do"
  if (signatureState != SSH_PUBLICKEY_STATE_VALID) {
    ++s.denied;
    return SSH_AUTH_DENIED;
  }
  s.fingerprint = offered;
  s.entry = *known;
  s.authenticated = true;
  return SSH_AUTH_SUCCESS;
}

ssh_channel SshLink::OpenChannel(ssh_session session, void* userdata) {
  auto* self = static_cast<SshLink*>(userdata);
  ChannelData& c = self->channel_;
  if (!self->session_.authenticated || c.channel) return nullptr;
  c.channel = ssh_channel_new(session);
  if (!c.channel) return nullptr;
  ssh_callbacks_init(&c.callbacks);
  c.callbacks.userdata = self;
  c.callbacks.channel_data_function = &SshLink::Data;
  c.callbacks.channel_eof_function = &SshLink::Eof;
  c.callbacks.channel_close_function = &SshLink::ChannelClosed;
  c.callbacks.channel_pty_request_function = &SshLink::Pty;
  c.callbacks.channel_shell_request_function = &SshLink::Shell;
  c.callbacks.channel_exec_request_function = &SshLink::Exec;
  c.callbacks.channel_pty_window_change_function = &SshLink::WindowChange;
  ssh_set_channel_callbacks(c.channel, &c.callbacks);
  return c.channel;
}

int SshLink::Data(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* userdata) {
  ChannelData& c = static_cast<SshLink*>(userdata)->channel_;
  if (!isStderr && c.inbox.size() + length <= kMaxInbox) c.inbox.append(static_cast<const char*>(data), length);
  return static_cast<int>(length);
}

void SshLink::Eof(ssh_session, ssh_channel, void* userdata) { static_cast<SshLink*>(userdata)->channel_.peerEnded = true; }

void SshLink::ChannelClosed(ssh_session, ssh_channel, void* userdata) {
  ChannelData& c = static_cast<SshLink*>(userdata)->channel_;
  c.peerEnded = true;
  c.peerClosed = true;
}

int SshLink::Pty(ssh_session, ssh_channel, const char*, int, int, int, int, void* userdata) {
  static_cast<SshLink*>(userdata)->channel_.pty = true;
  return 0;
}

int SshLink::Shell(ssh_session, ssh_channel, void* userdata) {
  ChannelData& c = static_cast<SshLink*>(userdata)->channel_;
  if (!c.pty) return -1;  // a terminal asks for its pty first
  c.shell = true;
  return 0;
}

int SshLink::Exec(ssh_session s, ssh_channel c, const char*, void* userdata) { return Shell(s, c, userdata); }

// The size is the map's.
int SshLink::WindowChange(ssh_session, ssh_channel, int, int, int, int, void*) { return 0; }

// --- the steps, called by the pump.

LinkTransport::Progress SshLink::Handshake(HandshakeResult& failure) {
  SessionData& s = session_;
  if (!keysExchanged_) {
    const int rc = ssh_handle_key_exchange(s.session);
    if (rc == SSH_AGAIN) return Progress::Again;
    if (rc != SSH_OK) {
      failure = {HandshakeResult::Kind::Failed, ssh_get_error(s.session)};
      return Progress::Failed;
    }
    keysExchanged_ = true;
    s.event = ssh_event_new();
    if (!s.event || ssh_event_add_session(s.event, s.session) != SSH_OK) {
      failure = {HandshakeResult::Kind::Failed, "the SSH session could not be polled"};
      return Progress::Failed;
    }
  }
  Poll();
  if (s.gone) {
    failure = {HandshakeResult::Kind::PeerLeft, "the peer closed the connection before its session started"};
    return Progress::Failed;
  }
  if (s.denied >= kMaxDenied) {
    failure = {HandshakeResult::Kind::Refused, "too many keys refused"};
    return Progress::Failed;
  }
  const ChannelData& c = channel_;
  if (!(s.authenticated && c.channel && c.pty && c.shell)) return Progress::Again;
  return Progress::Done;
}

void SshLink::Poll() {
  SessionData& s = session_;
  if (polled_ || !s.event || !s.session) return;
  polled_ = true;
  ssh_event_dopoll(s.event, 0);
  s.gone = (ssh_get_status(s.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(s.session);
}

LinkTransport::Input SshLink::Receive(Receiver& to) {
  ChannelData& c = channel_;
  if (!c.inbox.empty()) {
    c.delivered.swap(c.inbox);
    c.inbox.clear();
    const bool open = to.Received(c.delivered);
    c.delivered.clear();
    if (!open) return Input::Idle;
  }
  if (session_.gone || c.peerEnded) return Input::Ending;
  return Input::Idle;
}

// libssh buffers whatever the window lets through and the socket does not
// take, without a bound: it is given more only once it has written what it
// holds, so a peer that opens a huge window and stops reading fills the
// pump's bounded outbox instead.
LinkTransport::Written SshLink::Write(std::string_view data) {
  ssh_channel channel = channel_.channel;
  if (!channel || !ssh_channel_is_open(channel)) return {Written::Kind::Again};
  if (WantsWrite()) return {Written::Kind::Again};
  const uint32_t window = ssh_channel_window_size(channel);
  if (window == 0) return {Written::Kind::Again};
  const size_t n = std::min<size_t>({data.size(), window, kWriteChunk});
  const int written = ssh_channel_write(channel, data.data(), static_cast<uint32_t>(n));
  if (written <= 0) return {Written::Kind::Again};
  lastWrite_ = static_cast<size_t>(written);
  return {Written::Kind::Wrote, static_cast<size_t>(written)};
}

bool SshLink::WantsWrite() const {
  return session_.session && (ssh_get_poll_flags(session_.session) & SSH_WRITE_PENDING);
}

size_t SshLink::Held() const { return WantsWrite() ? lastWrite_ : 0; }

// Bytes left in the kernel after libssh's read raise no new edge.
bool SshLink::InputLeft(int fd) const {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The output drains, the channel is closed as a shell's is (exit status,
// EOF, close), and the connection goes once the peer has closed its side
// too, or at the drain deadline.
bool SshLink::Shut(bool outboxEmpty) {
  ChannelData& c = channel_;
  if (session_.gone || !c.channel) return true;
  if (!outboxEmpty && !c.peerEnded) return false;  // waits for the peer's window
  if (!c.closing) {
    c.closing = true;
    ssh_channel_request_send_exit_status(c.channel, 0);
    ssh_channel_send_eof(c.channel);
    ssh_channel_close(c.channel);
  }
  return c.peerClosed && !(ssh_get_poll_flags(session_.session) & SSH_WRITE_PENDING);
}

// Never from inside libssh: its callbacks only take note.
void SshLink::Teardown(Descriptor& descriptor) {
  SessionData& s = session_;
  asio::error_code ignored;
  descriptor.close(ignored);  // libssh closes its own copy
  if (s.event) {
    if (s.session) ssh_event_remove_session(s.event, s.session);
    ssh_event_free(s.event);
    s.event = nullptr;
  }
  if (s.session) {
    ssh_disconnect(s.session);
    ssh_free(s.session);
    s.session = nullptr;
    channel_.channel = nullptr;
  }
}

void SshLink::Explain(HandshakeResult& failure) const {
  // The peer's disconnect message says why, the key file's name aside.
  if (session_.session) ssh_session_set_disconnect_message(session_.session, failure.detail.c_str());
  if (!session_.refusedKey.empty() && !session_.authenticated)
    failure.detail += "; the key " + session_.refusedKey + " is not in " + keys_->Path();
}

}  // namespace quillmark
