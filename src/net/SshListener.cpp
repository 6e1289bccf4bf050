/*
 * Turns connections to the SSH port into terminal links that find their session by key. ReadFiles
 * loads the authorized keys and the host key and sets up one libssh bind. MakeTransport lends that
 * bind and the current keys to each new SshLink, and LinkUp passes a finished handshake to
 * Sessions with the IDs of the key it used. A caller that is turned away gets a hand-built SSH
 * disconnect message instead, because no libssh session exists to write it.
 */
#include "net/SshListener.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <filesystem>

#include "common/Metrics.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/SecureFiles.h"
#include "net/Sessions.h"
#include "link/SshLink.h"

namespace quillmark {

namespace {

// An SSH packet before any keys: its length, the padding's, the payload
// and at least four bytes of padding, a multiple of eight in all.
std::string PlainPacket(const std::string& payload) {
  // The length field, the padding byte, the payload and the padding together must fill blocks of
  // eight. A payload of 33 bytes gives 38, which needs 2; that is under the minimum of four, so 8
  // more make it 10 and the packet is 48 bytes.
  size_t padding = 8 - (4 + 1 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  // The length counts the padding byte, payload and padding but not its own four bytes: 44 for the
  // 48-byte packet.
  const uint32_t length = static_cast<uint32_t>(1 + payload.size() + padding);
  std::string packet;
  for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((length >> shift) & 0xFF);
  packet += static_cast<char>(padding);
  packet += payload;
  packet.append(padding, '\0');
  return packet;
}

// Most significant byte first, as SSH writes its numbers: 12 becomes 00 00 00 0C.
void AppendUint32(std::string& out, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
}

// What `value` must point to depends on the option: a C string for the algorithm lists, a bool for
// the configuration switch, the key itself for the import. A refusal throws with libssh's own
// words.
void Option(ssh_bind bind, ssh_bind_options_e option, const void* value, const char* name) {
  if (ssh_bind_options_set(bind, option, value) != SSH_OK)
    throw Error(ErrorNumber::InvalidArgument, std::string("The SSH listener cannot set its ") + name + ": " +
                                                  ssh_get_error(bind));
}

}  // namespace

SshListener::SshListener(const ObjectTrace& trace, const Config& config, Sessions& sessions)
    : SecureListener(trace, {Transport::Ssh, "SSH", "SshAccept", "SshHandshake"}, Counters().sshHandshakeFailures,
                     &Config::SshPort, config, sessions) {}

// libssh's sessions end before the bind they came from.
SshListener::~SshListener() {
  // The bind is null when ReadFiles never got as far as making it.
  CloseAll();
  if (bind_) ssh_bind_free(bind_);
}

void SshListener::ReadFiles() {
  // The key file first: without it the listener would let nobody in.
  SshFiles files = LoadSshFiles(
      config_, true,
      [&](const SettingsProblem& problem) {
        // A warning is only traced; any other problem goes through the error object under its own
        // number.
        if (problem.warning) return trace_.WriteTrace(1, "Listen", "Warning: ", problem.text);
        error_.Capture(Error(problem.number, problem.text));
        error_.Report(false, 1, problem.number, "Listen");
      },
      [&](const Error& e) {
        error_.Capture(e);
        error_.Report(false, 1, e.Number(), "Listen");
      });
  // Set before any transport is made, since every SshLink is given this table.
  keys_ = std::move(files.keys);
  trace_.WriteTrace(1, "Listen", "SshAuthorizedKeys ", config_.SshAuthorizedKeys, ": ", keys_->Size(),
                    keys_->Size() == 1 ? " key." : " keys.");
  sessions_.KeyIds(keys_);
  // A link may point at any private key on the machine: used, but said.
  std::error_code linkError;
  if (std::filesystem::is_symlink(config_.SshHostKey, linkError)) {
    // Resolves the path as far as it exists; if that fails, the link's own text is shown.
    const auto target = std::filesystem::weakly_canonical(config_.SshHostKey, linkError);
    trace_.WriteTrace(1, "Listen", "Warning: the SSH host key ", config_.SshHostKey, " is a symbolic link to ",
                      linkError ? std::filesystem::read_symlink(config_.SshHostKey, linkError).string() : target.string());
  }
  // Owned here until the import below, so an option that throws before it still frees the key.
  SshKey hostKey = std::move(files.hostKey);
  const std::string fingerprint = KeyFingerprint(hostKey.get());
  if (files.created)
    trace_.WriteTrace(1, "Listen", "SSH host key created at ", config_.SshHostKey, ": ", fingerprint);
  else
    trace_.WriteTrace(1, "Listen", "SSH host key ", config_.SshHostKey, ": ", fingerprint);

  bind_ = ssh_bind_new();
  if (!bind_) throw Error(ErrorNumber::Socket, "The SSH listener could not be made");
  const bool no = false;
  // The site's libssh configuration does not widen what is offered here.
  Option(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no, "configuration");
  Option(bind_, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange");
  // libssh keeps a separate list for each direction, so ciphers and MACs are both set twice; one
  // left out would keep the library's defaults.
  Option(bind_, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers");
  Option(bind_, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers");
  Option(bind_, SSH_BIND_OPTIONS_HMAC_C_S, kMacs, "MACs");
  Option(bind_, SSH_BIND_OPTIONS_HMAC_S_C, kMacs, "MACs");
  Option(bind_, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeys, "host key algorithms");
  // Terminal keys are held to the host key's list. It has no ssh-rsa, so an RSA key must sign with
  // SHA-2.
  Option(bind_, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kHostKeys, "accepted key types");
  // The bind owns the key from here.
  Option(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey.release(), "host key");
}

void SshListener::Keys(std::shared_ptr<const AuthorizedKeys> keys) {
  keys_ = std::move(keys);
  // Passes the member, because `keys` is empty after the move.
  sessions_.KeyIds(keys_);
}

// Needs the bind, so ReadFiles must have run first. The link borrows the bind and shares ownership
// of the keys.
std::unique_ptr<LinkTransport> SshListener::MakeTransport() { return std::make_unique<SshLink>(bind_, keys_); }

// Sent before any key exchange, so the packet is neither encrypted nor given a MAC. The payload is
// the message number, the reason code, the text with its length and an empty language tag: 13
// bytes plus the text, so 20 characters make the 33-byte payload.
std::string SshListener::TurnAwayWords(const std::string& why, bool penalised) const {
  constexpr char kDisconnect = 1;
  constexpr uint32_t kHostNotAllowedToConnect = 1, kTooManyConnections = 12;
  std::string payload(1, kDisconnect);
  AppendUint32(payload, penalised ? kHostNotAllowedToConnect : kTooManyConnections);
  AppendUint32(payload, static_cast<uint32_t>(why.size()));
  payload += why;
  AppendUint32(payload, 0);  // no language tag
  return "SSH-2.0-quillmark\r\n" + PlainPacket(payload);
}

void SshListener::LinkUp(const std::shared_ptr<LinkPump>& link) {
  // The cast holds because MakeTransport makes nothing but SshLinks.
  const auto& ssh = static_cast<const SshLink&>(link->Below());
  trace_.WriteTrace(1, "SshHandshake", "Terminal link: ssh from ", link->RemoteAddress(), ", key ", ssh.Fingerprint(),
                    ", user ", ssh.User());
  const AuthorizedKeys::Entry& entry = ssh.KeyEntry();
  // Equal IDs, such as 7 and 7, mark a device key whose new link takes over its session; 10 and 19
  // mark a shared range.
  sessions_.NewLink(link, {Transport::Ssh, ssh.Fingerprint(), entry.firstId, entry.lastId});
}

}  // namespace quillmark
