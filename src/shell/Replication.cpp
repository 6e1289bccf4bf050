#include "shell/Replication.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "client/IHost.h"
#include "client/Keymap.h"
#include "client/OfflineClient.h"
#include "common/EventLoop.h"
#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/Trap.h"
#include "net/Base.h"
#include "net/Host.h"
#include "net/Server.h"
#include "net/Sessions.h"
#include "net/Terminals.h"
#include "shell/ReplicationLink.h"
#include "shell/WholeSend.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace {

// What crosses the link, each message headed by its kind.
enum Kind : int64_t {
  kWhole = 1,     // a whole state begins: the standby's copy is emptied
  kSession = 2,   // one session whole: its turn in a whole state, its start, its takeover, or asked for
  kEnded = 3,     // a session left the registry
  kHost = 4,      // a host's command to a session
  kKey = 5,       // a terminal's key
  kDigest = 6,    // a session's digest, to compare
  kTick = 7,      // the active is there, and the lag it measured last
  kResend = 8,    // (standby to active) that session whole, please
  kRound = 9,     // the digests of every session have been sent
  kWholeEnd = 10, // every session of the whole state has been sent
  kAck = 11,      // (standby to active) every message up to that tick is applied
};

// Heartbeats whose answer the active waits for, at most: the oldest tells
// the lag of a standby that has stopped answering.
constexpr size_t kMostTicksAwaited = 64;

constexpr size_t kSecretAtLeast = 32;

// Each change ends with the time the active made it: microseconds of the
// wall clock, the one clock two machines share (as far as they agree).
bool Stamped(int64_t kind) { return kind == kSession || kind == kEnded || kind == kHost || kind == kKey; }
int64_t WallMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
void Stamp(SnapshotWriter& out) { out.Int(WallMicroseconds()); }

// A change in the form a SnapshotWriter gives it, written into a buffer kept
// from one change to the next: an input's path allocates nothing and makes
// no header of its own.
class ChangeWriter {
 public:
  ChangeWriter(std::string& out, const std::string& header) : out_(out) { out_.assign(header); }
  ChangeWriter& Int(int64_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out_.append(bytes, sizeof bytes);
    return *this;
  }
  ChangeWriter& Text(std::string_view text) {
    Int(static_cast<int64_t>(text.size()));
    out_.append(text);
    return *this;
  }
  const std::string& Timed() { return Int(WallMicroseconds()).out_; }

 private:
  std::string& out_;
};
int64_t StampOf(std::string_view message) {
  int64_t stamp = 0;
  if (message.size() >= sizeof stamp) std::memcpy(&stamp, message.data() + message.size() - sizeof stamp, sizeof stamp);
  return stamp;
}

// QUILLMARK_REPLICATION_MAX_BYTES, when set, stands for the outbox's bound
// (a test hook: a standby far behind without 64 MiB of traffic).
size_t MostQueued() {
  const char* text = std::getenv("QUILLMARK_REPLICATION_MAX_BYTES");
  if (!text || !*text) return ReplicationLink::kMostQueued;
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  return ec == std::errc() && *end == '\0' && value > 0 ? value : ReplicationLink::kMostQueued;
}
constexpr std::chrono::milliseconds kMostRetryPause{10000};

// QUILLMARK_REPLICATION_TURN="S,P": S sessions a turn and P ms between two
// turns (a test hook: a whole state long enough for changes to overtake it).
void TurnHook(size_t& sessions, std::chrono::milliseconds& pause) {
  const char* text = std::getenv("QUILLMARK_REPLICATION_TURN");
  if (!text || !*text) return;
  const char* end = text + std::strlen(text);
  size_t count = 0;
  int64_t ms = 0;
  const auto first = std::from_chars(text, end, count);
  if (first.ec != std::errc() || count == 0 || first.ptr == end || *first.ptr != ',') return;
  const auto second = std::from_chars(first.ptr + 1, end, ms);
  if (second.ec != std::errc() || second.ptr != end || ms < 0) return;
  sessions = count;
  pause = std::chrono::milliseconds(ms);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A standby's sessions answer no host: what they would reply goes nowhere.
class DiscardHost final : public IHost {
 public:
  void SendData(int32_t, std::string_view, std::string_view) override {}
};

std::shared_ptr<IHost> Discard() {
  static const std::shared_ptr<IHost> host = std::make_shared<DiscardHost>();
  return host;
}

// A promoted standby's session answers the host it answered on the active:
// the link from that address, once the host has connected again.
class RelayHost final : public IHost {
 public:
  RelayHost(std::string address, Server& server) : address_(std::move(address)), server_(server) {}
  void SendData(int32_t id, std::string_view data, std::string_view traceData) override {
    if (!server_.HasBase()) return;
    for (const std::shared_ptr<Host>& link : server_.Base().HostLinks())
      if (link->RemoteAddress() == address_) return static_cast<IHost&>(*link).SendData(id, data, traceData);
  }

 private:
  std::string address_;
  Server& server_;
};

int32_t Number(const std::string& text, int32_t fallback) {
  int32_t value = fallback;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}


}  // namespace

void ApplyLag::Add(int64_t microseconds) {
  const uint64_t v = static_cast<uint64_t>(std::clamp<int64_t>(microseconds, 0, INT32_MAX));
  size_t at = v;
  if (v >= kLinear) {
    const int e = std::bit_width(v) - 1;
    at = kLinear + static_cast<size_t>(e - 6) * kSteps + ((v >> (e - 5)) & (kSteps - 1));
  }
  ++counts_[std::min(at, kBuckets - 1)];
  ++count_;
  max_ = std::max(max_, static_cast<int64_t>(v));
}

int64_t ApplyLag::Quantile(double q) const {
  if (count_ == 0) return 0;
  const auto wanted = static_cast<uint64_t>(q * static_cast<double>(count_ - 1)) + 1;
  uint64_t seen = 0;
  for (size_t at = 0; at < kBuckets; ++at) {
    seen += counts_[at];
    if (seen < wanted) continue;
    if (at < kLinear) return static_cast<int64_t>(at);
    const size_t e = (at - kLinear) / kSteps + 6, step = (at - kLinear) % kSteps;
    return std::min(static_cast<int64_t>(((kSteps + step + 1) << (e - 5)) - 1), max_);
  }
  return max_;
}

void ApplyLag::Clear() {
  counts_.fill(0);
  count_ = 0;
  max_ = 0;
}

struct Replication::Peer {
  std::shared_ptr<ReplicationLink> link;
  bool announced = false;
  WholeSend whole;
  // A turn of the whole state is posted, or waits for the link to drain.
  bool turnPosted = false, drainWaited = false;
  // Heartbeats not yet answered, oldest first, and the lag measured last.
  std::deque<std::pair<int64_t, std::chrono::steady_clock::time_point>> ticks;
  std::optional<std::chrono::steady_clock::duration> lag;
  bool Follows(int32_t id) const { return link->Ready() && !whole.Pending(id); }
  // Digests compare only a copy that is whole.
  bool Compares() const { return link->Ready() && !whole.UnderWay(); }
  std::optional<std::chrono::steady_clock::duration> Lag(std::chrono::steady_clock::time_point now) const {
    if (ticks.empty()) return lag;
    const auto waited = now - ticks.front().second;
    return lag && *lag > waited ? *lag : waited;
  }
};

ReplicationSettings ReplicationSettings::Read(const SettingsStore& store) {
  const SettingsReader reader(store);
  ReplicationSettings settings;
  settings.port = Number(reader.GetValue("ReplicationPort", "0"), 0);
  settings.standbyOf = reader.GetValue("StandbyOf", "");
  settings.secretFile = reader.GetValue("ReplicationSecret", "");
  settings.graceSeconds = Number(reader.GetValue("FailoverGraceSeconds", "120"), 120);
  settings.sharedAddress = reader.GetValue("SharedAddress", "");
  return settings;
}

Replication::Replication(const ObjectTrace& parent, ReplicationSettings settings, Server& server)
    : trace_(parent.CreateChild("Replication")),
      settings_(std::move(settings)),
      server_(server),
      standby_(settings_.Standby()),
      header_(SnapshotWriter(false).Data()),
      digestTimer_(EventLoop()),
      tickTimer_(EventLoop()),
      retryTimer_(EventLoop()) {
  TurnHook(sessionsPerTurn_, turnPause_);
}

Replication::~Replication() {
  if (ChangeFeed::Attached() == this) ChangeFeed::Attach(nullptr);
  for (auto& peer : peers_) peer->link->Close("the server ends");
  if (active_) active_->Close("the server ends");
}

bool Replication::Start() {
  if (settings_.port == 0 && !standby_) return false;
  ErrorObject error = trace_.ErrorObject();
  std::string secret;
  const bool read = Trap(error, "Replication", Code::Own, Pass::Off, [&] {
    if (settings_.secretFile.empty())
      throw Error(ErrorNumber::AbsentKey, "ReplicationSecret names no file: the replication does not start");
    std::ifstream file(settings_.secretFile, std::ios::binary);
    if (!file)
      throw Error(ErrorNumber::AbsentKey,
                  "The secret file " + settings_.secretFile + " cannot be read: the replication does not start");
    secret.assign(std::istreambuf_iterator<char>(file), {});
    if (secret.size() < kSecretAtLeast)
      throw Error(ErrorNumber::InvalidArgument, "The secret file " + settings_.secretFile + " holds fewer than 32 bytes: the replication does not start");
    // The key is the file's SHA-256: any length of secret makes a key the
    // handshake takes.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
    key_.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    context_ = ReplicationLink::Context(!standby_, key_);
    return true;
  });
  if (!read) return false;
  if (standby_) {
    trace_.WriteTrace(1, "Replication", "Standby of the active at ", settings_.standbyOf, ".");
    Connect();
  } else {
    ListenForStandby();
  }
  return true;
}

// ---- the active ----------------------------------------------------------

void Replication::ListenForStandby() {
  if (settings_.port == 0) return;
  std::vector<std::string> addresses{"127.0.0.1"};
  // The machine's own address: the shared one moves to whichever is active.
  if (const std::string interface = MachineAddress(); interface != "127.0.0.1") addresses.push_back(interface);
  for (const std::string& address : addresses) ListenOn(address, 0);
  ChangeFeed::Attach(this);
  Tick();
  SendDigests();
}

void Replication::ListenOn(const std::string& address, int attempt) {
  // After a live upgrade the predecessor holds the port until it has
  // handed over: a port in use is tried again for a while.
  constexpr int kAttempts = 40;
  ErrorObject error = trace_.ErrorObject();
  Trap(error, "Replication", Code::Own, Pass::Off, [&] {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(EventLoop());
    const asio::ip::tcp::endpoint at(asio::ip::make_address(address), static_cast<uint16_t>(settings_.port));
    asio::error_code ec;
    acceptor->open(at.protocol(), ec);
    // Never inherited by a live upgrade's successor, which opens its own.
    if (!ec) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use && attempt + 1 < kAttempts) {
      std::weak_ptr<bool> alive = alive_;
      auto later = std::make_shared<asio::steady_timer>(EventLoop(), std::chrono::milliseconds(250));
      later->async_wait([this, alive, later, address, attempt](const asio::error_code& waited) {
        if (!waited && !alive.expired()) ListenOn(address, attempt + 1);
      });
      return;
    }
    if (ec)
      throw Error(ErrorNumber::Socket, "Cannot listen on " + address + ":" + std::to_string(settings_.port) +
                                           " for a standby: " + ec.message() + " (ReplicationPort)");
    trace_.WriteTrace(1, "Replication", "Listening for a standby on ", address, ":", settings_.port, ".");
    Accept(*acceptor);
    acceptors_.push_back(std::move(acceptor));
  });
}

void Replication::Accept(asio::ip::tcp::acceptor& acceptor) {
  std::weak_ptr<bool> alive = alive_;
  acceptor.async_accept([this, alive, &acceptor](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (alive.expired() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto peer = std::make_shared<Peer>();
      peer->link = std::make_shared<ReplicationLink>(context_, true, std::move(socket));
      peer->link->MostQueued(MostQueued());
      Peer* raw = peer.get();
      std::weak_ptr<Peer> weak = peer;
      peer->link->OnReady = [this, raw, weak] {
        raw->announced = true;
        lastStandby_ = raw->link->Peer();
        trace_.WriteTrace(1, "Replication", "Standby connected from ", raw->link->Peer(), ".");
        if (auto held = weak.lock()) BeginWhole(held);
      };
      peer->link->OnMessage = [this, raw](std::string_view message) { FromStandby(*raw, message); };
      // A whole state waiting for the link to drain goes on.
      peer->link->OnWritten = [this, raw, weak] {
        if (!raw->drainWaited || raw->link->Queued() > std::min(kWholeQueued, raw->link->MostQueued() / 4)) return;
        raw->drainWaited = false;
        if (auto held = weak.lock()) WholeTurnLater(held);
      };
      peer->link->OnClosed = [this, alive, raw](const std::string& why) {
        if (alive.expired()) return;
        if (raw->announced)
          trace_.WriteTrace(1, "Replication", "Standby at ", raw->link->Peer(), " dropped: ", why, ".");
        else
          trace_.WriteTrace(1, "Replication", "Replication peer ", raw->link->Peer(),
                            " refused: it did not prove it holds the secret (", why, ").");
        std::erase_if(peers_, [raw](const std::shared_ptr<Peer>& p) { return p.get() == raw; });
      };
      peers_.push_back(peer);
      peer->link->Start();
    }
    Accept(acceptor);
  });
}

void Replication::Broadcast(const std::string& message, int32_t id) {
  for (size_t i = 0; i < peers_.size(); ++i) {
    // A standby beyond its bound is dropped there and comes back for a whole state.
    const std::shared_ptr<Peer> peer = peers_[i];
    if (peer->Follows(id)) peer->link->Send(message);
  }
}

void Replication::Later(std::chrono::milliseconds pause, std::function<void()> step) {
  std::weak_ptr<bool> alive = alive_;
  if (pause.count() == 0)
    return asio::post(EventLoop(), [alive, step = std::move(step)] {
      if (!alive.expired()) step();
    });
  auto timer = std::make_shared<asio::steady_timer>(EventLoop(), pause);
  timer->async_wait([alive, timer, step = std::move(step)](const asio::error_code& ec) {
    if (!ec && !alive.expired()) step();
  });
}

std::string Replication::HostAddress(const IHost* host) {
  if (!host || !server_.HasBase()) return {};
  for (const std::shared_ptr<Host>& link : server_.Base().HostLinks())
    if (static_cast<const IHost*>(link.get()) == host) return link->RemoteAddress();
  return {};
}

std::shared_ptr<IHost> Replication::HostAt(const std::string& address) {
  if (address.empty()) return Discard();
  std::shared_ptr<IHost>& relay = relays_[address];
  if (!relay) relay = std::make_shared<RelayHost>(address, server_);
  return relay;
}

void Replication::BeginWhole(const std::shared_ptr<Peer>& peer) {
  std::vector<int32_t> ids;
  ids.reserve(server_.Sessions().Registry().Count());
  server_.Sessions().Registry().ForEach([&](Terminal& session) { ids.push_back(session.ID()); });
  peer->whole.Begin(std::move(ids));
  SnapshotWriter out(false);
  out.Int(kWhole);
  peer->link->Send(out.Data());
  WholeTurnLater(peer);
}

void Replication::WholeTurnLater(const std::shared_ptr<Peer>& peer) {
  // One turn at a time: a whole state begun again goes on from the turn
  // already posted.
  if (peer->turnPosted || peer->drainWaited) return;
  peer->turnPosted = true;
  Later(turnPause_, [this, weak = std::weak_ptr<Peer>(peer)] {
    const std::shared_ptr<Peer> held = weak.lock();
    if (!held) return;
    held->turnPosted = false;
    if (held->link->Open()) WholeTurn(*held);
  });
}

// The next sessions in turn, each as it stands now; the rest on a later
// turn, or once the link has sent what waits.
void Replication::WholeTurn(Peer& peer) {
  if (!peer.whole.UnderWay()) return;
  Terminals& registry = server_.Sessions().Registry();
  const auto until = std::chrono::steady_clock::now() + kTurnSlice;
  const size_t most = std::min(kWholeQueued, peer.link->MostQueued() / 4);
  for (size_t done = 0; done < sessionsPerTurn_; ++done) {
    if (done % 16 == 15 && std::chrono::steady_clock::now() >= until) break;
    if (peer.link->Queued() > most) {
      peer.drainWaited = true;
      return;
    }
    const std::optional<int32_t> id = peer.whole.Next();
    if (!id) {
      SnapshotWriter out(false);
      out.Int(kWholeEnd);
      out.Int(static_cast<int64_t>(registry.Count()));
      peer.whole.Finish();
      return peer.link->Send(out.Data());
    }
    if (registry.Exists(*id)) peer.link->Send(SessionWhole(*id));
    if (!peer.link->Open()) return;
  }
  for (const std::shared_ptr<Peer>& held : peers_)
    if (held.get() == &peer) return WholeTurnLater(held);
}

std::string Replication::SessionWhole(int32_t id) {
  SnapshotWriter out(false);
  out.Int(kSession);
  out.Int(id);
  Terminals& registry = server_.Sessions().Registry();
  out.Bool(registry.Exists(id));
  if (!registry.Exists(id)) {
    Stamp(out);
    return out.Data();
  }
  Terminal& session = registry.Item(id);
  out.Text(HostAddress(session.CurrentHost()));
  SnapshotCarrier carry(out);
  session.Carry(carry, {[](const IHost*) { return int64_t{0}; }, {}});
  Stamp(out);
  return out.Data();
}

void Replication::HostCommand(int32_t id, std::string_view hostAddress, std::string_view command) {
  if (peers_.empty()) return;
  Broadcast(ChangeWriter(change_, header_).Int(kHost).Int(id).Text(hostAddress).Text(command).Timed(), id);
}

void Replication::TerminalKey(int32_t id, Key key, int32_t functionKey, std::string_view text) {
  if (peers_.empty()) return;
  Broadcast(ChangeWriter(change_, header_)
                .Int(kKey)
                .Int(id)
                .Int(static_cast<int64_t>(key))
                .Int(functionKey)
                .Text(text)
                .Timed(),
            id);
}

void Replication::SessionStarted(int32_t id) {
  if (peers_.empty()) return;
  // Whole now, also to a standby whose whole state has not reached it.
  for (const std::shared_ptr<Peer>& peer : peers_) peer->whole.Sent(id);
  Broadcast(SessionWhole(id), id);
}

void Replication::SessionEnded(int32_t id) {
  if (peers_.empty()) return;
  // A standby that was yet to get it whole never had it.
  Broadcast(ChangeWriter(change_, header_).Int(kEnded).Int(id).Timed(), id);
  for (const std::shared_ptr<Peer>& peer : peers_) peer->whole.Sent(id);
}

void Replication::SendDigests() {
  std::weak_ptr<bool> alive = alive_;
  digestTimer_.expires_after(kDigestEvery);
  digestTimer_.async_wait([this, alive](const asio::error_code& ec) {
    if (ec || alive.expired()) return;
    if (std::none_of(peers_.begin(), peers_.end(), [](const auto& peer) { return peer->Compares(); }))
      return SendDigests();
    digestIds_.clear();
    digestNext_ = 0;
    server_.Sessions().Registry().ForEach([&](Terminal& session) { digestIds_.push_back(session.ID()); });
    DigestTurn();
  });
}

void Replication::DigestTurnLater() {
  Later(turnPause_, [this] { DigestTurn(); });
}

// Each digest as the session stands when it is sent, after every change
// before it: a session that ended since the round began is passed over,
// one that began since waits for the next round.
void Replication::DigestTurn() {
  Terminals& registry = server_.Sessions().Registry();
  const auto until = std::chrono::steady_clock::now() + kTurnSlice;
  const auto send = [&](const std::string& message) {
    for (size_t i = 0; i < peers_.size(); ++i) {
      const std::shared_ptr<Peer> peer = peers_[i];
      if (peer->Compares()) peer->link->Send(message);
    }
  };
  for (size_t done = 0; digestNext_ < digestIds_.size() && done < sessionsPerTurn_; ++done) {
    if (done % 16 == 15 && std::chrono::steady_clock::now() >= until) break;
    const int32_t id = digestIds_[digestNext_++];
    if (!registry.Exists(id)) continue;
    SnapshotWriter out(false);
    out.Int(kDigest);
    out.Int(id);
    out.Int(static_cast<int64_t>(registry.Item(id).Digest()));
    send(out.Data());
  }
  if (digestNext_ < digestIds_.size()) return DigestTurnLater();
  SnapshotWriter out(false);
  out.Int(kRound);
  out.Int(static_cast<int64_t>(registry.Count()));
  send(out.Data());
  digestIds_.clear();
  digestNext_ = 0;
  SendDigests();
}

void Replication::Tick() {
  std::weak_ptr<bool> alive = alive_;
  tickTimer_.expires_after(kTickEvery);
  tickTimer_.async_wait([this, alive](const asio::error_code& ec) {
    if (ec || alive.expired()) return;
    const auto now = std::chrono::steady_clock::now();
    ++tickSeq_;
    for (size_t i = 0; i < peers_.size(); ++i) {
      const std::shared_ptr<Peer> peer = peers_[i];
      if (!peer->link->Ready()) continue;
      const auto lag = peer->Lag(now);
      SnapshotWriter out(false);
      out.Int(kTick);
      out.Int(tickSeq_);
      out.Int(lag ? std::chrono::duration_cast<std::chrono::microseconds>(*lag).count() : int64_t{-1});
      if (peer->ticks.size() < kMostTicksAwaited) peer->ticks.emplace_back(tickSeq_, now);
      peer->link->Send(out.Data());
    }
    Tick();
  });
}

void Replication::FromStandby(Peer& peer, std::string_view message) {
  ErrorObject error = trace_.ErrorObject();
  Trap(error, "Replication", Code::Own, Pass::Off, [&] {
    SnapshotReader in{std::string(message), {}};
    const int64_t kind = in.Int();
    if (kind == kAck) {
      // Everything sent before that heartbeat is applied there. One not
      // kept (too many were awaited) is measured by the last kept before it.
      const int64_t seq = in.Int();
      const auto now = std::chrono::steady_clock::now();
      while (!peer.ticks.empty() && peer.ticks.front().first <= seq) {
        peer.lag = now - peer.ticks.front().second;
        peer.ticks.pop_front();
      }
      return;
    }
    if (kind != kResend) throw Error(ErrorNumber::Unexpected, "The standby sent what it never sends");
    const int32_t id = in.Int32();
    if (id < 0) {
      trace_.WriteTrace(1, "Replication", "The standby asks for the whole state.");
      for (const std::shared_ptr<Peer>& held : peers_)
        if (held.get() == &peer) BeginWhole(held);
      return;
    }
    trace_.WriteTrace(1, "Replication", "The standby asks for TerminalID ", id, " whole.");
    peer.whole.Sent(id);
    peer.link->Send(SessionWhole(id));
  });
}

// ---- the standby ---------------------------------------------------------

void Replication::Connect() {
  if (!standby_) return;
  const size_t colon = settings_.standbyOf.rfind(':');
  asio::ip::tcp::endpoint at;
  try {
    if (colon == std::string::npos) throw std::invalid_argument("no port");
    at = {asio::ip::make_address(settings_.standbyOf.substr(0, colon)),
          static_cast<uint16_t>(std::stoi(settings_.standbyOf.substr(colon + 1)))};
  } catch (const std::exception&) {
    ErrorObject error = trace_.ErrorObject();
    error.Capture(Error(ErrorNumber::TypeMismatch, "StandbyOf \"" + settings_.standbyOf + "\" is no ADDRESS:PORT"));
    error.Report(false, 1, static_cast<int>(ErrorNumber::TypeMismatch), "Replication");
    return;
  }
  connecting_ = std::make_shared<asio::ip::tcp::socket>(EventLoop());
  asio::error_code opened;
  connecting_->open(at.protocol(), opened);
  if (!opened) ::fcntl(connecting_->native_handle(), F_SETFD, FD_CLOEXEC);
  std::weak_ptr<bool> alive = alive_;
  auto socket = connecting_;
  socket->async_connect(at, [this, alive, socket](const asio::error_code& ec) {
    if (alive.expired() || !standby_ || socket != connecting_) return;
    connecting_.reset();
    if (ec) return ConnectLater();
    active_ = std::make_shared<ReplicationLink>(context_, false, std::move(*socket));
    ReplicationLink* link = active_.get();
    link->OnReady = [this, link] {
      retryPause_ = std::chrono::milliseconds(250);
      trace_.WriteTrace(1, "Replication", "Connected to the active at ", link->Peer(), ".");
    };
    link->OnMessage = [this](std::string_view message) { FromActive(message); };
    link->OnClosed = [this, alive, link](const std::string& why) {
      if (alive.expired() || active_.get() != link) return;
      trace_.WriteTrace(1, "Replication", "The link to the active at ", settings_.standbyOf,
                        link->Ready() ? " is lost: " : " could not be made: ", why, ".");
      if (link->Ready()) lostAt_ = std::chrono::steady_clock::now();
      active_.reset();
      if (standby_) ConnectLater();
    };
    link->Start();
  });
}

void Replication::ConnectLater() {
  std::weak_ptr<bool> alive = alive_;
  retryTimer_.expires_after(retryPause_);
  retryPause_ = std::min(retryPause_ * 2, kMostRetryPause);
  retryTimer_.async_wait([this, alive](const asio::error_code& ec) {
    if (!ec && !alive.expired()) Connect();
  });
}

void Replication::FromActive(std::string_view message) {
  if (!standby_) return;
  lastHeard_ = std::chrono::steady_clock::now();
  everHeard_ = true;
  ErrorObject error = trace_.ErrorObject();
  int64_t kind = 0;
  Trap(error, "Replication", Code::Own, Pass::Off, [&] {
    SnapshotReader in{std::string(message), {}};
    kind = in.Int();
    if (kind == kSession) return ApplySession(in);
    Apply(in, kind);
  });
  if (Stamped(kind)) lag_.Add(WallMicroseconds() - StampOf(message));
}

void Replication::ApplySession(SnapshotReader& in) {
  const int32_t id = in.Int32();
  Terminals& registry = server_.Sessions().Registry();
  if (registry.Exists(id)) registry.Remove(id);
  // Started or taken over: its link's keymap is found again.
  sessionClients_.erase(id);
  if (!in.Bool()) return;
  const std::shared_ptr<IHost> host = HostAt(in.Text());
  registry.Resume(id, in, [&](int64_t) { return host; });
}

void Replication::Apply(SnapshotReader& in, int64_t kind) {
  Terminals& registry = server_.Sessions().Registry();
  if (kind == kTick) {
    // Everything before it is applied: the active hears so, and measures.
    const int64_t seq = in.Int();
    const int64_t lagUs = in.Int();
    lastTick_ = lastHeard_;
    if (lagUs >= 0) toldLag_ = static_cast<double>(lagUs) / 1e6;
    SnapshotWriter out(false);
    out.Int(kAck);
    out.Int(seq);
    if (active_) active_->Send(out.Data());
    return;
  }
  if (kind == kWhole) {
    // The sessions follow, each whole, then its end.
    registry.Clear();
    sessionClients_.clear();
    return;
  }
  if (kind == kWholeEnd) {
    in.Int();
    trace_.WriteTrace(1, "Replication", "Received the whole state from the active: ", registry.Count(), " sessions.");
    return;
  }
  if (kind == kRound) {
    // One line a round, whatever the number of sessions.
    const int64_t theirs = in.Int();
    trace_.WriteTrace(3, "Replication", "Digest round ", ++digestRound_, ": ", differing_, " sessions differ.");
    // What it received, once a round while changes come.
    if (lag_.Count() > 0)
      trace_.WriteTrace(1, "Replication", "Applied ", lag_.Count(), " changes since the last digest round; lag p50 ",
                        lag_.Quantile(0.5), " us, p99 ", lag_.Quantile(0.99), " us, max ", lag_.Max(), " us.");
    differing_ = 0;
    lag_.Clear();
    if (theirs == static_cast<int64_t>(registry.Count())) return;
    trace_.WriteTrace(1, "Replication", "The standby holds ", registry.Count(), " sessions, the active ", theirs,
                      ": it is asked for the whole state.");
    return AskFor(-1);
  }
  const int32_t id = in.Int32();
  if (!registry.Exists(id)) {
    if (kind != kDigest) return;
    ++differing_;
    trace_.WriteTrace(1, "Replication", "TerminalID ", id, " is missing here: it is asked for whole.");
    return AskFor(id);
  }
  Terminal& session = registry.Item(id);
  // A failing command fails here as it failed there: the session is left
  // as the active left it.
  const auto applying = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  };
  switch (kind) {
    case kEnded:
      registry.Remove(id);
      sessionClients_.erase(id);
      return;
    case kHost: {
      const std::string address = in.Text();
      const std::string command = in.Text();
      if (command.empty()) return;
      session.Host(HostAt(address));
      applying([&] {
        if (command[0] == 'A') {
          session.Initialized();
        } else if (command[0] == 'H') {
          session.ParseHost(command);
        }
      });
      return;
    }
    case kKey: {
      const auto key = static_cast<ChangeFeed::Key>(in.Int());
      const int32_t functionKey = in.Int32();
      const std::string text = in.Text();
      session.LastTouched = std::chrono::steady_clock::now();
      // A key means what the session's keymap makes of it: drawn nowhere,
      // read with the keymap its connection there has.
      session.Client(&KeyedClient(id));
      applying([&] {
        switch (key) {
          case Key::Function: return session.FunctionKey(functionKey);
          case Key::Press: return session.KeyPress(text);
          case Key::Up: return session.UpKey();
          case Key::Down: return session.DownKey();
          case Key::Left: return session.LeftKey();
          case Key::Right: return session.RightKey();
        }
      });
      session.Client(&OfflineClient::Instance());
      return;
    }
    case kDigest: {
      const uint64_t theirs = static_cast<uint64_t>(in.Int());
      if (session.Digest() == theirs) return;
      ++differing_;
      trace_.WriteTrace(1, "Replication", "TerminalID ", id,
                        " differs from the active's: it is asked for whole.");
      return AskFor(id);
    }
    default:
      throw Error(ErrorNumber::Unexpected, "The active sent a message of kind " + std::to_string(kind));
  }
}

OfflineClient& Replication::KeyedClient(int32_t id) {
  OfflineClient*& known = sessionClients_[id];
  if (known) return *known;
  const std::shared_ptr<Keymap> keymap = server_.Sessions().KeymapOf(id);
  std::unique_ptr<OfflineClient>& client = keyedClients_[keymap.get()];
  if (!client) client = std::make_unique<OfflineClient>(keymap);
  known = client.get();
  return *client;
}

void Replication::AskFor(int32_t id) {
  SnapshotWriter out(false);
  out.Int(kResend);
  out.Int(id);
  if (active_) active_->Send(out.Data());
}

ReplicationState Replication::State() const {
  ReplicationState state;
  const auto now = std::chrono::steady_clock::now();
  if (standby_) {
    state.role = ReplicationState::Role::Standby;
    state.paired = true;
    state.peer = settings_.standbyOf;
    state.connected = active_ && active_->Ready();
    // While the heartbeats come, the lag the active measured; once they
    // stop, the copy is at least as old as the last word from the active.
    if (state.connected && toldLag_ && now - lastTick_ <= 2 * kTickEvery)
      state.lagSeconds = *toldLag_;
    else if (everHeard_)
      state.lagSeconds = Seconds(now - lastHeard_);
    return state;
  }
  state.paired = settings_.port != 0;
  state.peer = lastStandby_;
  for (const std::shared_ptr<Peer>& peer : peers_) {
    if (!peer->link->Ready()) continue;
    state.connected = true;
    state.peer = peer->link->Peer();
    if (const auto lag = peer->Lag(now)) state.lagSeconds = Seconds(*lag);
    break;
  }
  return state;
}

Replication::Promotion Replication::Promote() {
  Promotion promotion;
  promotion.sessions = server_.Sessions().Registry().Count();
  // The age of the last change when the active was lost: when its link
  // broke, or now when it never did (a machine gone without a word), so
  // that a late promotion does not count as lag.
  const auto now = std::chrono::steady_clock::now();
  const bool linked = active_ && active_->Ready();
  const auto lost = !linked && lostAt_ > lastHeard_ ? lostAt_ : now;
  promotion.lagMs = everHeard_ ? std::chrono::duration_cast<std::chrono::milliseconds>(lost - lastHeard_).count() : -1;
  standby_ = false;
  retryTimer_.cancel();
  connecting_.reset();
  if (active_) {
    auto link = std::move(active_);
    link->Close("promoted");
  }
  // A standby's context is a client's; as the active it serves.
  ErrorObject error = trace_.ErrorObject();
  Trap(error, "Replication", Code::Own, Pass::Off, [&] {
    if (settings_.port == 0 || key_.empty()) return;
    context_ = ReplicationLink::Context(true, key_);
    ListenForStandby();
  });
  return promotion;
}

}  // namespace quillmark
