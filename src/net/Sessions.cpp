#include "net/Sessions.h"

#include "client/Keymaps.h"
#include "client/OfflineClient.h"
#include "client/VT100.h"
#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "common/Settings.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "common/modGlobal.h"
#include "config/Config.h"
#include "link/ByteStream.h"
#include "link/SshKeys.h"
#include "link/TelnetCommandFilter.h"
#include "link/TelnetStage.h"
#include "net/ChangeFeed.h"
#include "net/Telnet.h"
#include "net/Terminals.h"
#include "net/WebScreen.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace tw = trace_words;

namespace {

// Why an address got no terminal ID, for the refusal's trace line: the map
// has no entry for it, or the pool that covers it has every ID in use.
std::string RefusalReason(const Config& config, const std::string& address) {
  double a = 0;
  try {
    a = IPAddressToNumber(address);
  } catch (const std::exception&) {
    return "it is not an IPv4 address";
  }
  for (const Config::MapEntry& e : config.Map()) {
    if (!(e.start <= a && a <= e.end)) continue;
    return "every ID of its map entry (" + e.StartAddress + "-" + e.EndAddress + ", IDs " +
           std::to_string(e.FirstID) + "-" + std::to_string(e.LastID) + ") is in use";
  }
  return "no map entry covers it";
}

}  // namespace

Sessions::Sessions(ProcessTrace* processTrace, const ObjectTrace& serverTrace, quillmark::Config& config,
                   SettingsStore& settings)
    : processTrace_(processTrace),
      trace_(serverTrace),
      error_(serverTrace.ErrorObject()),
      config_(config),
      settings_(settings),
      hostSideErrors_(serverTrace.CreateChild("Base").ErrorObject()) {}

Sessions::~Sessions() = default;

bool Sessions::Persistent(int32_t id) const { return config_.IsPersistent(id); }

Telnet* Sessions::Connection(int32_t id) {
  std::unique_ptr<Telnet>* connection = connections_.Find(Terminals::Key(id));
  return connection ? connection->get() : nullptr;
}

void Sessions::NewLink(std::shared_ptr<ByteStream> stream, LinkIdentity identity) {
  Trap(error_, tw::kNewSession, Code::Own, Pass::Off, [&] { Admit(stream, identity); });
}

void Sessions::Admit(std::shared_ptr<ByteStream>& stream, LinkIdentity& identity) {
  std::string address;
  try {
    address = stream->RemoteAddress();
    int32_t id = AllocateTerminalID(identity, address);
    if (identity.firstId == 0 && id != 0 && namedBy_) {
      const int32_t wanted = id < 0 ? -id : id;
      if (const std::string by = namedBy_(wanted); !by.empty()) {
        if (id > 0) config_.ReleaseTerminalID(id);
        return RefuseLink(std::move(stream), identity,
                          "its ID " + std::to_string(wanted) + " is named by " + by);
      }
    }
    if (id < 0) {
      // A new link with the same address or key takes its ID over.
      trace_.WriteTrace(1, tw::kNewSession, "TerminalID ", -id, " is taken over by ", Word(identity.transport), " from ",
                        address, identity.identity.empty() ? "" : ", ", identity.identity, ".");
      RemoveSession(-id);
      id = AllocateTerminalID(identity, address);
    }
    if (id > 0) return StartSession(id, address, stream, std::move(identity));
  } catch (...) {
    FailConnection(stream);
    throw;
  }
  RefuseLink(std::move(stream), identity);
}

int32_t Sessions::AllocateTerminalID(const LinkIdentity& identity, const std::string& address) {
  switch (identity.Source()) {
    case IdSource::Address:
      return config_.AllocateTerminalID(address, [this](int32_t id) { return keyIds_ && keyIds_->Naming(id); });
    case IdSource::DeviceKey:
      return config_.TakeTerminalID(identity.firstId);
    case IdSource::KeyRange:
      return config_.TakeLowestTerminalID(identity.firstId, identity.lastId);
  }
  return 0;
}

void Sessions::RefuseLink(std::shared_ptr<ByteStream> stream, const LinkIdentity& identity, const std::string& why) {
  if (identity.Source() == IdSource::Address)
    trace_.WriteTrace(1, tw::kNewSession, "Unable to map a Terminal ID for this IP Address. ", stream->RemoteAddress(),
                      ": ", why.empty() ? RefusalReason(stream->RemoteAddress()) : why, ".");
  else
    trace_.WriteTrace(1, tw::kNewSession, "Unable to map a Terminal ID for this ",
                      identity.transport == Transport::Web ? "device." : "key.");
  ++Counters().terminalsRefused;
  if (auto* page = dynamic_cast<ScreenLink*>(stream.get())) {
    // A page shows the text itself and is told why the link closes.
    trace_.WriteTrace(1, "NewSession", "OutputBuffer = <", config_.NoAccess, ">");
    return page->Refuse(config_.NoAccess);
  }
  const std::string screen = NoAccessScreen();
  if (identity.TelnetProtocol() && config_.TelnetNegotiation) stream->Send(TelnetCommandFilter::kOffer);
  stream->Send(screen);
  Counters().bytesToTerminals += screen.size();
  trace_.WriteTrace(1, tw::kNewSession, "OutputBuffer = <", screen, ">");
  // The stream drains the screen before it closes, for a bounded time.
  stream->CloseWhenSent([trace = trace_] { trace.WriteTrace(1, "CloseSocket", "Closing socket."); });
}

std::string Sessions::RefusalReason(const std::string& address) const {
  if (keyIds_) {
    int32_t id = 0;
    Ignore([&] { id = config_.AddressID(address); });
    if (const AuthorizedKeys::Entry* line = id > 0 ? keyIds_->Naming(id) : nullptr)
      return "TerminalID " + std::to_string(id) + " is given only to the key of line " + std::to_string(line->line) +
             " of " + keyIds_->Path();
  }
  return quillmark::RefusalReason(config_, address);
}

std::string Sessions::NoAccessScreen() const {
  VT100 screen;
  screen.RenderNormal();
  screen.EraseScreen();
  screen.Bell();
  screen.CursorAddress(1, 1);
  screen.RenderBlinking();
  screen.Text(config_.NoAccess);
  return screen.OutputBuffer();
}

std::shared_ptr<Keymap> Sessions::LoadKeymap(const std::string& name) {
  // Loaded for every session, so a changed keymap reaches the next one; an
  // unchanged file gives the keymaps already loaded, which sessions share.
  // A file that cannot be read is reported; the built-in tables serve.
  const bool readable = Trap(error_, tw::kNewSession, Code::Own, Pass::Off, [&] {
    settings_.Refresh();
    return true;
  });
  if (!readable || !keymaps_ || keymapsGeneration_ != settings_.Generation()) {
    keymaps_ = std::make_unique<Keymaps>(settings_);
    if (readable) Trap(error_, tw::kNewSession, Code::Own, Pass::Off, [&] { keymaps_->Load(); });
    if (!keymaps_->Exists("VT220")) keymaps_->Add("VT220")->LoadVT220Table();
    if (!keymaps_->Exists("VT100")) keymaps_->Add("VT100")->LoadVT100Table();
    keymapsGeneration_ = settings_.Generation();
  }
  Keymaps& keymaps = *keymaps_;
  std::shared_ptr<Keymap> keymap;
  Ignore([&] {
    trace_.WriteTrace(1, tw::kNewSession, tw::kLoadingKeymap, name, "'.");
    try {
      keymap = keymaps.Item(name);
    } catch (const std::exception&) {
      trace_.WriteTrace(1, tw::kNewSession, "Keymap definition '", name,
                        "' was not found. Loading the default Keymap '", "VT220", "'");
      keymap = keymaps.Item("VT220");
    }
  });
  return keymap;
}

std::shared_ptr<Keymap> Sessions::KeymapOf(int32_t id) { return LoadKeymap(config_.TerminalKeymap(id)); }

// Takes over the ID just allocated: when a step fails, the steps before it
// are undone, the ID released last.
void Sessions::StartSession(int32_t id, const std::string& address, std::shared_ptr<ByteStream>& stream,
                            LinkIdentity identity) {
  try {
    trace_.WriteTrace(1, tw::kNewSession, tw::kTerminalID, id, tw::kAllocated);
    // Names the connection's address, which the lines above do not.
    trace_.WriteTrace(1, tw::kNewSession, tw::kTerminalID, id, tw::kConnectedFrom, address, ".");
    std::shared_ptr<Keymap> keymap = LoadKeymap(config_.TerminalKeymap(id));
    std::unique_ptr<Telnet> connection = std::make_unique<Telnet>();
    std::shared_ptr<ScreenLink> page = std::dynamic_pointer_cast<ScreenLink>(stream);
    if (identity.TelnetProtocol()) stream = TelnetLink(stream);
    connection->Initialize(processTrace_, trace_, stream, this, keymap, config_.PasswordMask());
    if (page)
      connection->Model(std::make_unique<WebScreen>(std::move(page), *connection, config_.TerminalRows(id),
                                                    config_.TerminalCols(id)));
    Telnet& telnet = *connection;
    connections_.Add(Terminals::Key(id), std::move(connection));
    links_[id] = std::move(identity);
    Terminal& session = Register(id, &telnet);
    session.LastAddress = address;
    telnet.Terminal(&session);
    telnet.Commit();
    // The connection owns its stream now; holding it here would keep it after the session ends.
    stream.reset();
    if (ChangeFeed* feed = ChangeFeed::Attached()) feed->SessionStarted(id);
    trace_.WriteTrace(1, tw::kNewSession, "New Session Intialized.");
    ++Counters().terminalsAccepted;
  } catch (...) {
    FailConnection(stream);  // told before its connection is taken down
    UndoSession(id);
    throw;
  }
}

std::shared_ptr<ByteStream> Sessions::TelnetLink(std::shared_ptr<ByteStream> stream) {
  return std::make_shared<TelnetStage>(std::move(stream), config_.TelnetNegotiation);
}

// The registry's session for a new connection: a kept one comes back
// online with its screen; any other is started afresh and the hosts told.
Terminal& Sessions::Register(int32_t id, IClient* client) {
  if (!hostSide_.started) throw Error::AbsentObject();
  return *Trap(hostSideErrors_, "TerminalInitialized", Code::k100, Pass::On, [&]() -> Terminal* {
    if (registry_.Exists(id)) {
      const bool held = held_.erase(id) != 0;
      if (Persistent(id) || held) {
        Terminal& kept = registry_.Item(id);
        kept.Client(client);
        // Taken back after a failover: the screen as it stood, its key
        // mode untouched (the terminal's own screen was lost with the link).
        if (held)
          kept.DrawScreen(*client, true);
        else
          kept.Online();
        return &kept;
      }
      registry_.Remove(id);
    }
    // Adding starts the session; it is started once more, so that its
    // opening (initialization string, erase, bell, lock text) goes out twice.
    Terminal& session = registry_.Add(id, client);
    session.Initialized();
    hostSide_.started(id);
    return &session;
  });
}

void Sessions::UndoSession(int32_t id) {
  Ignore([&] {
    if (!registry_.Exists(id)) return;
    if (Persistent(id))
      registry_.Item(id).Offline();  // its client is about to go
    else
      registry_.Remove(id);
  });
  links_.erase(id);
  Ignore([&] {
    const std::string key = Terminals::Key(id);
    if (!connections_.Exists(key)) return;
    std::unique_ptr<Telnet> connection = connections_.Remove(key);
    connection->Terminate();
    ReleaseLater(std::move(connection));
  });
  Ignore([&] { config_.ReleaseTerminalID(id); });
}

// The terminal of a connection that could not become a session is told so.
void Sessions::FailConnection(std::shared_ptr<ByteStream>& stream) {
  try {
    if (stream && stream->Connected()) {
      stream->Send("SYSTEM ERROR\r\n");
      stream->Close();
    }
  } catch (const std::exception&) {
    // The link is gone already.
  }
  stream.reset();
}

// The lookups come first: a session that is not all there is left as it is.
// After them nothing stops the removal half way; a step that fails is
// reported and the others still run.
void Sessions::RemoveSession(int32_t TerminalID) {
  Trap(error_, tw::kRemoveSession, Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, tw::kRemoveSession, tw::kRemoving, TerminalID);
    if (!hostSide_.ended) throw Error::AbsentObject();
    const std::string key = Terminals::Key(TerminalID);
    Terminal& session = registry_.Item(TerminalID);
    std::unique_ptr<Telnet> connection = connections_.Remove(key);
    links_.erase(TerminalID);
    config_.ReleaseTerminalID(TerminalID);
    const bool kept = Persistent(TerminalID);
    const auto step = [&](auto&& action) { Trap(error_, tw::kRemoveSession, Code::Own, Pass::Off, action); };
    step([&] { session.Offline(); });
    if (!kept) step([&] { hostSide_.ended(TerminalID); });
    step([&] { connection->Terminate(); });
    ReleaseLater(std::move(connection));
    if (kept) {
      // Kept with its screen for when the terminal comes back.
      trace_.WriteTrace(1, tw::kRemoveSession, tw::kTerminalID, TerminalID, tw::kKeptOffline);
      return;
    }
    registry_.Remove(TerminalID);
  });
}

void Sessions::RemoveSessionLater(int32_t TerminalID, const Telnet* connection) {
  std::weak_ptr<bool> alive = alive_;
  asio::post(EventLoop(), [this, alive, TerminalID, connection] {
    if (alive.expired()) return;
    if (Connection(TerminalID) == connection && connection) RemoveSession(TerminalID);
  });
}

void Sessions::End(int32_t TerminalID) {
  if (Connection(TerminalID))
    RemoveSession(TerminalID);
  else
    EndForGood(TerminalID);
}

bool Sessions::EndForGood(int32_t TerminalID) {
  bool ended = false;
  Trap(error_, "EndOffline", Code::Own, Pass::Off, [&] {
    if (Connection(TerminalID) || !registry_.Exists(TerminalID) || !hostSide_.ended) return;
    trace_.WriteTrace(1, "EndOffline", "TerminalID ", TerminalID, " is offline: its session is ended for good.");
    hostSide_.ended(TerminalID);
    registry_.Remove(TerminalID);
    ended = true;
  });
  return ended;
}

const std::string& Sessions::LastAddress(int32_t id) {
  static const std::string none;
  return registry_.Exists(id) ? registry_.Item(id).LastAddress : none;
}

const Sessions::LinkIdentity* Sessions::Link(int32_t id) const {
  const auto link = links_.find(id);
  return link == links_.end() ? nullptr : &link->second;
}

size_t Sessions::Links(Transport transport) const {
  size_t count = 0;
  for (const auto& [id, link] : links_) count += link.transport == transport;
  return count;
}

void Sessions::SweepIdle(const std::function<bool(std::chrono::steady_clock::time_point)>& idleTooLong) {
  registry_.ForEach([&](Terminal& session) {
    // A session held after a failover waits out its grace instead.
    if (held_.count(session.ID()) != 0) return;
    if (!Persistent(session.ID()) && idleTooLong(session.LastTouched)) RemoveSession(session.ID());
  });
}

std::vector<int32_t> Sessions::NotKept() {
  std::vector<int32_t> ids;
  registry_.ForEach([&](Terminal& session) {
    if (!Persistent(session.ID())) ids.push_back(session.ID());
  });
  return ids;
}

void Sessions::Terminate() {
  Ignore([&] { registry_.ForEach([&](Terminal& session) { Ignore([&] { session.Terminate(); }); }); });
  Ignore([&] { registry_.Clear(); });
  Ignore([&] {
    connections_.ForEach([](const std::string&, std::unique_ptr<Telnet>& connection) {
      Ignore([&] { connection->Terminate(); });
    });
  });
  Ignore([&] { connections_.Clear(); });
  links_.clear();
}

namespace {
// How a session's connection travels.
enum class LinkState : int64_t { None = 0, HandedOver = 1, Dropped = 2 };
}  // namespace

void Sessions::Save(SnapshotWriter& out, const std::function<int64_t(const IHost*)>& hostIndex,
                    HandOverCount& count) {
  SnapshotCarrier carry(out);
  out.Int(static_cast<int64_t>(registry_.Count()));
  registry_.ForEach([&](Terminal& session) {
    out.Int(session.ID());
    session.Carry(carry, {hostIndex, {}});
    Telnet* connection = Connection(session.ID());
    const std::optional<StreamHandOver> link =
        connection && connection->Stream() ? connection->Stream()->HandOver() : std::nullopt;
    ++count.sessions;
    // Without descriptors every session travels offline.
    if (!connection || !out.PassesDescriptors()) return out.Int(static_cast<int64_t>(LinkState::None));
    if (!link) return out.Int(static_cast<int64_t>(LinkState::Dropped));
    out.Int(static_cast<int64_t>(LinkState::HandedOver));
    out.Descriptor(link->descriptor);
    out.Text(link->unsent);
    out.Text(config_.TerminalKeymap(session.ID()));
    connection->Stream()->SaveLayers(out);
    connection->Carry(carry);
    ++count.terminalLinks;
  });
}

void Sessions::Restore(SnapshotReader& in, const std::function<std::shared_ptr<IHost>(int64_t)>& hostAt,
                       HandOverCount& count) {
  std::vector<int32_t> dropped;
  for (int64_t n = in.Int(); n > 0; --n) {
    const int32_t id = in.Int32();
    Terminal& session = registry_.Resume(id, in, hostAt);
    ++count.sessions;
    const auto link = static_cast<LinkState>(in.Int());
    if (link == LinkState::Dropped) dropped.push_back(id);
    if (link != LinkState::HandedOver) continue;
    ResumeConnection(session, in);
    ++count.terminalLinks;
  }
  // Ended as dropped connections are, once the loop runs: the hosts hear of
  // it as of any dropped link.
  std::weak_ptr<bool> alive = alive_;
  for (const int32_t id : dropped)
    asio::post(EventLoop(), [this, alive, id] {
      if (!alive.expired()) EndDropped(id);
    });
}

void Sessions::ResumeConnection(Terminal& session, SnapshotReader& in) {
  const int32_t id = session.ID();
  const int fd = in.Descriptor();
  const std::string unsent = in.Text();
  const std::string keymapName = in.Text();
  std::shared_ptr<ByteStream> stream = ResumeLink({fd, unsent}, in);
  // An ID no entry holds any more (a reload took its entry away) runs on
  // here as it did there, until its session ends.
  const int32_t taken = config_.Map().empty() ? 0 : config_.TakeTerminalID(id);
  if (taken != id && taken != 0)
    throw Error(ErrorNumber::AbsentKey, "TerminalID " + std::to_string(id) + " is not free in the address map");
  auto connection = std::make_unique<Telnet>();
  connection->Initialize(processTrace_, trace_, stream, this, LoadKeymap(keymapName), config_.PasswordMask());
  SnapshotCarrier carry(in);
  connection->Carry(carry);
  Telnet& telnet = *connection;
  connections_.Add(Terminals::Key(id), std::move(connection));
  links_[id] = {stream->Kind(), "", 0, 0};
  const auto lastTouched = session.LastTouched;
  session.Client(&telnet);
  telnet.Terminal(&session);
  session.LastTouched = lastTouched;
}

size_t Sessions::EndHeld() {
  std::unordered_set<int32_t> held = std::move(held_);
  held_.clear();
  size_t ended = 0;
  for (const int32_t id : held) {
    if (!registry_.Exists(id) || Connection(id)) continue;
    ++ended;
    if (Persistent(id)) {
      trace_.WriteTrace(1, trace_words::kRemoveSession, trace_words::kTerminalID, id, trace_words::kKeptOffline);
      continue;
    }
    EndForGood(id);
  }
  return ended;
}

void Sessions::EndDropped(int32_t id) {
  Trap(error_, trace_words::kRemoveSession, Code::Own, Pass::Off, [&] {
    if (!registry_.Exists(id) || Connection(id)) return;
    // Ended as a dropped connection is, in the same words.
    trace_.WriteTrace(1, trace_words::kRemoveSession, trace_words::kRemoving, id);
    trace_.WriteTrace(1, trace_words::kRemoveSession, "TerminalID ", id, "'s link could not be handed over: it has been closed.");
    if (Persistent(id)) {
      trace_.WriteTrace(1, trace_words::kRemoveSession, trace_words::kTerminalID, id, trace_words::kKeptOffline);
      return;
    }
    if (hostSide_.ended) hostSide_.ended(id);
    registry_.Remove(id);
  });
}

}  // namespace quillmark
