#include "net/Terminals.h"

#include "client/OfflineClient.h"
#include "common/EventLoop.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/Trap.h"
#include "net/ChangeFeed.h"
#include "terminal/Terminal.h"

namespace quillmark {

Terminals::Terminals() = default;

Terminals::~Terminals() { Clear(); }

void Terminals::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, const Config* config) {
  objectTrace.WriteTrace(1, "Initialize", "Initalizing ...");
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Terminals");
  error_ = trace_.ErrorObject();
  config_ = config;
}

Terminal& Terminals::Add(int32_t TerminalID, IClient* Client) {
  return *Trap(error_, "Initialize", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(3, "Initialize", "Adding Terminal ID", TerminalID);
    auto session = std::make_unique<Terminal>();
    session->Initialize(processTrace_, trace_, config_, TerminalID);
    // On a duplicate the new session is still owned by the local pointer and dies with the throw;
    // the registered one stays untouched.
    if (Exists(TerminalID))
      throw Error::DuplicateKey("terminal ID " + std::to_string(TerminalID) + " has a session already");
    Terminal* added = sessions_.Add(Key(TerminalID), std::move(session)).get();
    // Done after registration, so code run by these two calls can already find the session by its
    // ID.
    added->Client(Client);
    added->Initialized();
    return added;
  });
}

bool Terminals::Exists(int32_t TerminalID) const { return sessions_.Exists(Key(TerminalID)); }

Terminal& Terminals::Item(int32_t TerminalID) {
  if (std::unique_ptr<Terminal>* session = sessions_.Find(Key(TerminalID))) return **session;
  throw Error::AbsentKey("no session for terminal ID " + std::to_string(TerminalID));
}

void Terminals::Remove(int32_t TerminalID) {
  trace_.WriteTrace(3, "Remove", "Terminal ", TerminalID, " is being removed.");
  Ignore([&] {
    const std::string key = Key(TerminalID);
    Terminal* session = sessions_.Item(key).get();
    if (ChangeFeed* feed = ChangeFeed::Attached()) feed->SessionEnded(TerminalID);
    session->Terminate();
    // The session may be the one whose handler is running.
    ReleaseLater(sessions_.Remove(key));
  });
}

void Terminals::Clear() {
  // The keys are copied first, because removing entries would change the table during the walk.
  std::vector<std::string> keys;
  sessions_.CollectKeys(keys);
  for (const auto& key : keys) ReleaseLater(sessions_.Remove(key));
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

}  // namespace quillmark
