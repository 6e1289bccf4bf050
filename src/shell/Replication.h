#pragma once
// The pair of an active server and its standby. The active listens on
// ReplicationPort and sends each standby that proves it holds the secret
// the whole state (the sessions as a live upgrade writes them, without
// descriptors), then every input as it enters a session, in order: host
// commands, terminal keys, and the connection events that change a
// session's record (its start or takeover sent as the session whole, its
// end). The standby applies them to sessions of its own with offline
// clients, so it holds what the active holds; a digest of each session now
// and then shows it, and a session that differs is asked for whole.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Asio.h"
#include "common/Trace.h"
#include "net/ChangeFeed.h"

struct ssl_ctx_st;

namespace quillmark {

class IHost;
class Keymap;
class OfflineClient;
class ReplicationLink;
class Server;
class SettingsStore;
class SnapshotReader;

struct ReplicationSettings {
  int32_t port = 0;            // ReplicationPort
  std::string standbyOf;       // StandbyOf: ADDRESS:PORT
  std::string secretFile;      // ReplicationSecret
  int32_t graceSeconds = 120;  // FailoverGraceSeconds
  std::string sharedAddress;   // SharedAddress
  static ReplicationSettings Read(const SettingsStore& store);
  bool Standby() const { return !standbyOf.empty(); }
};

class Replication final : public ChangeFeed {
 public:
  // How often the active sends every session's digest.
  static constexpr std::chrono::milliseconds kDigestEvery{1000};
  // A heartbeat, so that the standby knows how fresh its copy is.
  static constexpr std::chrono::milliseconds kTickEvery{200};

  Replication(const ObjectTrace& parent, ReplicationSettings settings, Server& server);
  ~Replication();

  // Reads the secret (an error line and false when it cannot be used),
  // then listens for a standby or connects to the active.
  bool Start();
  bool IsStandby() const { return standby_; }
  // The standby becomes the active: it stops following and, when it has a
  // ReplicationPort, waits for a standby of its own. Returns the sessions
  // held and how old the last word from the old active was.
  struct Promotion {
    size_t sessions = 0;
    int64_t lagMs = 0;
  };
  Promotion Promote();

  // ChangeFeed, on the active.
  void HostCommand(int32_t id, std::string_view hostAddress, std::string_view command) override;
  void TerminalKey(int32_t id, Key key, int32_t functionKey, std::string_view text) override;
  void SessionStarted(int32_t id) override;
  void SessionEnded(int32_t id) override;

 private:
  struct Peer;
  // Active.
  void ListenForStandby();
  void ListenOn(const std::string& address, int attempt);
  void Accept(asio::ip::tcp::acceptor& acceptor);
  void Broadcast(const std::string& message);
  std::string Whole();
  std::string SessionWhole(int32_t id);
  // Which host a session answers, by the host's address (empty: none).
  std::string HostAddress(const IHost* host);
  // On the standby: a host that relays to the link from `address` once one
  // is connected, so that a promoted server's sessions answer their hosts.
  std::shared_ptr<IHost> HostAt(const std::string& address);
  void SendDigests();
  void Tick();
  void FromStandby(Peer& peer, std::string_view message);
  // Standby.
  void Connect();
  void ConnectLater();
  void FromActive(std::string_view message);
  void ApplyWhole(SnapshotReader& in);
  void ApplySession(SnapshotReader& in);
  void Apply(SnapshotReader& in, int64_t kind);
  // That session whole again; -1: the whole state.
  void AskFor(int32_t id);
  OfflineClient& KeyedClient(int32_t id);

  ObjectTrace trace_;
  ReplicationSettings settings_;
  Server& server_;
  bool standby_ = false;
  std::string key_;
  std::shared_ptr<ssl_ctx_st> context_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<Peer>> peers_;
  asio::steady_timer digestTimer_, tickTimer_, retryTimer_;
  std::chrono::milliseconds retryPause_{250};
  std::shared_ptr<ReplicationLink> active_;  // the standby's link
  std::shared_ptr<asio::ip::tcp::socket> connecting_;
  std::chrono::steady_clock::time_point lastHeard_{};
  // When the link to the active last broke after it had served.
  std::chrono::steady_clock::time_point lostAt_{};
  bool everHeard_ = false;
  std::unordered_map<std::string, std::shared_ptr<IHost>> relays_;
  int64_t digestRound_ = 0;
  size_t differing_ = 0;
  // One drawing-less client per keymap, each holding its keymap.
  std::unordered_map<const Keymap*, std::unique_ptr<OfflineClient>> keyedClients_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmark
