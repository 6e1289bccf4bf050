#pragma once
// The pair of an active server and its standby. The active listens on
// ReplicationPort and sends each standby that proves it holds the secret
// the whole state (the sessions as a live upgrade writes them, without
// descriptors, over several turns of the loop), then every input as it
// enters a session, in order: host
// commands, terminal keys, and the connection events that change a
// session's record (its start or takeover sent as the session whole, its
// end). The standby applies them to sessions of its own with offline
// clients, so it holds what the active holds; a digest of each session now
// and then shows it, and a session that differs is asked for whole.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Asio.h"
#include "common/Trace.h"
#include "net/ChangeFeed.h"
#include "net/ReplicationState.h"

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

// How long changes took from the active's making them to this side's having
// applied them, in microseconds: exact below 64, within 1/32 above, so that a
// round of any number of changes costs a fixed few kilobytes and no
// allocation.
class ApplyLag {
 public:
  void Add(int64_t microseconds);
  uint64_t Count() const { return count_; }
  int64_t Max() const { return max_; }
  // The bucket's upper bound that the share `q` of the changes stay within.
  int64_t Quantile(double q) const;
  void Clear();

 private:
  static constexpr size_t kLinear = 64, kSteps = 32, kBuckets = kLinear + 26 * kSteps;
  std::array<uint32_t, kBuckets> counts_{};
  uint64_t count_ = 0;
  int64_t max_ = 0;
};

class Replication final : public ChangeFeed {
 public:
  // How often the active sends every session's digest.
  static constexpr std::chrono::milliseconds kDigestEvery{1000};
  // A heartbeat, so that the standby knows how fresh its copy is; the
  // standby answers it once it has applied everything before it, which is
  // how the active measures the lag.
  static constexpr std::chrono::milliseconds kTickEvery{200};
  // A whole state and a digest round take at most this many sessions, and
  // about this long, in one turn of the loop: thousands of sessions never
  // hold up the terminals.
  static constexpr size_t kSessionsPerTurn = 256;
  static constexpr std::chrono::microseconds kTurnSlice{1000};
  // A whole state waits while this much is queued for its standby, so that
  // it never fills the bound by itself.
  static constexpr size_t kWholeQueued = size_t{4} << 20;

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
  // For the console and the metrics.
  ReplicationState State() const;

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
  // To every standby whose copy holds session `id` (0: any message).
  void Broadcast(const std::string& message, int32_t id = 0);
  // The whole state to one standby: it begins now and goes on over turns.
  void BeginWhole(const std::shared_ptr<Peer>& peer);
  void WholeTurnLater(const std::shared_ptr<Peer>& peer);
  void WholeTurn(Peer& peer);
  std::string SessionWhole(int32_t id);
  // Which host a session answers, by the host's address (empty: none).
  std::string HostAddress(const IHost* host);
  // On the standby: a host that relays to the link from `address` once one
  // is connected, so that a promoted server's sessions answer their hosts.
  std::shared_ptr<IHost> HostAt(const std::string& address);
  void SendDigests();
  void DigestTurnLater();
  void DigestTurn();
  void Tick();
  void FromStandby(Peer& peer, std::string_view message);
  // After `pause` or, without one, on the next turn.
  void Later(std::chrono::milliseconds pause, std::function<void()> step);
  // Standby.
  void Connect();
  void ConnectLater();
  void FromActive(std::string_view message);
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
  // What begins every message, and the one change being written.
  std::string header_, change_;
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
  ApplyLag lag_;  // of the changes applied since the last digest round
  // The digest round under way on the active: the sessions it began with.
  std::vector<int32_t> digestIds_;
  size_t digestNext_ = 0;
  // How many sessions a turn takes, and the pause between two turns (a
  // test's, so that a whole state lasts long enough to be overtaken).
  size_t sessionsPerTurn_ = kSessionsPerTurn;
  std::chrono::milliseconds turnPause_{0};
  int64_t tickSeq_ = 0;
  // The standby: the last heartbeat and the lag its active measured then.
  std::chrono::steady_clock::time_point lastTick_{};
  std::optional<double> toldLag_;
  // The active: the standby it served last, shown once it has gone.
  std::string lastStandby_;
  // One drawing-less client per keymap, each holding its keymap.
  std::unordered_map<const Keymap*, std::unique_ptr<OfflineClient>> keyedClients_;
  // Each session's, found at its first key: finding a keymap reads the
  // settings file's state, which no key may wait for.
  std::unordered_map<int32_t, OfflineClient*> sessionClients_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmark
