#include "net/SshListener.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Sessions.h"
#include "link/SshLink.h"

namespace quillmark {

namespace {

constexpr std::chrono::seconds kHandshakeLimit{10};

void Option(ssh_bind bind, ssh_bind_options_e option, const void* value, const char* name) {
  if (ssh_bind_options_set(bind, option, value) != SSH_OK)
    throw Error(ErrorNumber::InvalidArgument, std::string("The SSH listener cannot set its ") + name + ": " +
                                                  ssh_get_error(bind));
}

}  // namespace

SshListener::SshListener(const ObjectTrace& trace, const Config& config, Sessions& sessions)
    : trace_(trace), error_(trace.ErrorObject()), config_(config), sessions_(sessions) {}

SshListener::~SshListener() {
  Terminate();
  SshLink::CloseAll();
  if (bind_) ssh_bind_free(bind_);
}

void SshListener::Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver) {
  // The key file first: without it the listener would let nobody in.
  keys_ = std::make_shared<const AuthorizedKeys>(AuthorizedKeys::Read(config_.SshAuthorizedKeys, [&](const std::string& why) {
    trace_.WriteTrace(1, "Listen", "SshAuthorizedKeys: ", why);
  }));
  trace_.WriteTrace(1, "Listen", "SshAuthorizedKeys ", config_.SshAuthorizedKeys, ": ", keys_->Size(),
                    keys_->Size() == 1 ? " key." : " keys.");
  bool created = false;
  SshKey hostKey = LoadHostKey(config_.SshHostKey, created);
  const std::string fingerprint = KeyFingerprint(hostKey.get());
  if (created)
    trace_.WriteTrace(1, "Listen", "SSH host key created at ", config_.SshHostKey, ": ", fingerprint);
  else
    trace_.WriteTrace(1, "Listen", "SSH host key ", config_.SshHostKey, ": ", fingerprint);

  bind_ = ssh_bind_new();
  if (!bind_) throw Error(ErrorNumber::Socket, "The SSH listener could not be made");
  const bool no = false;
  // The site's libssh configuration does not widen what is offered here.
  Option(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no, "configuration");
  Option(bind_, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange");
  Option(bind_, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers");
  Option(bind_, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers");
  Option(bind_, SSH_BIND_OPTIONS_HMAC_C_S, kMacs, "MACs");
  Option(bind_, SSH_BIND_OPTIONS_HMAC_S_C, kMacs, "MACs");
  Option(bind_, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeys, "host key algorithms");
  Option(bind_, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kHostKeys, "accepted key types");
  // The bind owns the key from here.
  Option(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey.release(), "host key");

  listeners_.Open(trace_, {"Listening for SSH terminals on ", "Listening for SSH terminals on "}, interfaceAddress,
                  {config_.SshPort, config_.TcpNoDelayEnabled, config_.KeepAliveSeconds},
                  [this](Socket::Handle handle) {
                    Trap(error_, "SshAccept", Code::Own, Pass::Off, [&] { Accept(std::move(handle)); });
                  },
                  handedOver);
}

std::array<int, 2> SshListener::ListenerDescriptors() const { return listeners_.Descriptors(); }

void SshListener::Accept(Socket::Handle handle) {
  auto link = std::make_shared<SshLink>(std::move(handle), bind_, keys_);
  SshLink* key = link.get();
  handshakes_.emplace(key, link);
  link->Handshake(kHandshakeLimit, [this, key](const std::string& failure) { Handshaken(key, failure); });
}

void SshListener::Handshaken(SshLink* key, const std::string& failure) {
  const auto found = handshakes_.find(key);
  if (found == handshakes_.end()) return;
  std::shared_ptr<SshLink> link = std::move(found->second);
  handshakes_.erase(found);
  // The link's own step is still running: it goes after it.
  asio::post(EventLoop(), [keep = link] {});
  if (!failure.empty()) {
    ++Counters().sshHandshakeFailures;
    trace_.WriteTrace(1, "SshHandshake", "Terminal link refused: ssh from ", link->RemoteAddress(), ": ", failure);
    return;
  }
  trace_.WriteTrace(1, "SshHandshake", "Terminal link: ssh from ", link->RemoteAddress(), ", key ", link->Fingerprint(),
                    ", user ", link->User());
  const AuthorizedKeys::Entry& entry = link->KeyEntry();
  sessions_.NewLink(link, {"ssh", link->Fingerprint(), entry.firstId, entry.lastId});
}

void SshListener::Terminate() {
  listeners_.Close();
  auto handshakes = std::move(handshakes_);
  handshakes_.clear();
  for (auto& handshake : handshakes) Ignore([&] { handshake.second->Close(); });
}

}  // namespace quillmark
