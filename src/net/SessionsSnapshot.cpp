// What a live upgrade carries of the terminal side: every registered
// session, and for each online one its connection (the stream's descriptor
// and unsent output, the telnet stage, the input parser's pending sequence).

#include "common/EventLoop.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Sessions.h"
#include "net/Telnet.h"
#include "link/ByteStream.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"
#include "client/OfflineClient.h"
#include "client/VT100.h"

namespace quillmark {

namespace {
// How a session's connection travels.
enum class LinkState : int64_t { None = 0, HandedOver = 1, Dropped = 2 };
}  // namespace

void Telnet::Carry(SnapshotCarrier& carry) {
  std::string pending = mobjVT100 ? mobjVT100->PendingSequence() : std::string();
  carry(pending);
  carry.Time(connectedAt_);
  if (carry.Restoring()) Out().ResumePending(pending);
}

Terminal& Terminals::Resume(int32_t TerminalID, SnapshotReader& in,
                            const std::function<std::shared_ptr<IHost>(int64_t)>& hostAt) {
  auto session = std::make_unique<Terminal>();
  session->Initialize(processTrace_, trace_, config_, TerminalID);
  session->Client(&OfflineClient::Instance());
  SnapshotCarrier carry(in);
  session->Carry(carry, {{}, hostAt});
  return *sessions_.Add(Key(TerminalID), std::move(session));
}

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
