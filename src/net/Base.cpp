/*
 * Accepts host connections on the base port, keeps them in hosts_ under their remote address, and
 * passes session events on to them. Initialize comes first, because listening, accepting and
 * restoring use the config and trace it stores. Connections then reach AcceptHost from listeners
 * that either Listen opened or Restore took over from what Save wrote. Events go out through
 * ForEachHost, with each host's call in its own Ignore so that one failure does not keep the news
 * from the rest.
 */
#include "net/Base.h"

#include <unordered_map>

#include "common/Error.h"
#include "common/InterfaceAddress.h"
#include "common/Metrics.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Host.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"

namespace quillmark {

Base::Base() = default;

Base::~Base() = default;

void Base::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, quillmark::Config* config,
                      quillmark::Terminals* registry) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Base");
  error_ = trace_.ErrorObject();
  Trap(error_, "Initialize", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Initialize", "Initalizing Base Station ...");
    config_ = config;
    terminals_ = registry;
    terminals_->Initialize(processTrace_, trace_, config_);
  });
}

// The address check runs through this object whenever the listeners call it, so it reads the
// config of that moment, while the port and socket settings are copied now.
ListenerPair::Options Base::HostOptions() const {
  return {config_->BasePort, config_->TcpNoDelayEnabled, config_->KeepAliveSeconds,
          [this](const std::string& address) { return config_->ListenProblem("BasePort", address); },
          config_->Origin("BasePort")};
}

// A listener that cannot open is reported here once, in words; the telnet
// side keeps serving. A port of 0 opens none.
void Base::Listen() {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    if (config_->BasePort == 0) {
      trace_.WriteTrace(1, "Listen", "BasePort is 0: no host listener is opened.");
      return;
    }
    try {
      listeners_.Open(trace_, {"Listening on local port ", "Listening on Interface ", true}, GetLocalIP(),
                      HostOptions(), [this](Socket::Handle handle) { AcceptHost(std::move(handle)); });
    } catch (...) {
      // Set before the error goes on to Trap, because Listening and ListenFailed answer from this
      // flag afterwards.
      listenFailed_ = true;
      throw;
    }
  });
}

bool Base::Listening() const {
  // With port 0 no listener is wanted, so having none counts as listening.
  if (config_ && config_->BasePort == 0) return !listenFailed_;
  return !listenFailed_ && listeners_.Listening();
}

// A host outside HostAllow is closed before a frame can pass either way.
bool Base::Admitted(Socket::Handle& socketHandle) {
  // With an error code the lookup does not throw when the peer has already gone; HostAllow is then
  // asked about an empty address.
  asio::error_code ec;
  const auto remote = socketHandle.remote_endpoint(ec);
  const std::string address = ec ? std::string() : remote.address().to_string();
  if (config_->HostAllow.Allows(address)) return true;
  trace_.WriteTrace(1, trace_words::kAccept, "Connection from ", address,
                    " refused: the address is not in HostAllow.");
  ++Counters().hostsRefused;
  socketHandle.close(ec);
  return false;
}

void Base::AcceptHost(Socket::Handle socketHandle) {
  if (!Admitted(socketHandle)) return;
  std::shared_ptr<Host> host;
  std::string address;
  try {
    Trap(error_, trace_words::kAccept, Code::k100, Pass::On, [&] {
      host = std::make_shared<Host>();
      address = host->Initialize(processTrace_, trace_, std::move(socketHandle), this);
    });
  } catch (const std::exception&) {
    return;  // reported; the listener keeps listening
  }
  trace_.WriteTrace(1, trace_words::kAccept, "Connection from ", address, " has been made.");
  // Without an address there is no key to register the link under, so it never enters the table.
  if (address.empty()) return;
  Ignore([&] {
    const std::string key = "Key" + address;
    if (hosts_.Exists(key)) {
      // The older link leaves the table before it is terminated, so the key is free for the new
      // one. If the older link reports its end later, RemoveHost finds a different pointer under
      // the key and leaves the new link alone.
      std::shared_ptr<Host> older = hosts_.Remove(key);
      older->Terminate();
    }
    hosts_.Add(key, host);
    ++Counters().hostsAccepted;
  });
}

template <class Visit>
void Base::ForEachHost(Visit&& visit) {
  // A host whose send fails leaves the table during the walk; the walk goes
  // on with the hosts after it.
  hosts_.ForEach([&](const std::string&, std::shared_ptr<Host>& host) {
    // This copy keeps the host alive until the visit returns, even if the visit takes it out of
    // hosts_ and drops the table's reference.
    std::shared_ptr<Host> keep = host;
    visit(*keep);
  });
}

void Base::TerminalInitialized(int32_t TerminalID) {
  // A host whose send fails has reported it; the others are still told.
  ForEachHost([&](Host& host) { Ignore([&] { host.TerminalInitialized(TerminalID); }); });
}

void Base::TerminalTerminated(int32_t TerminalID) {
  Trap(error_, "TerminalTerminated", Code::k100, Pass::On, [&] {
    ForEachHost([&](Host& host) {
      Ignore([&] {
        host.TerminalAbort(TerminalID);
        host.TerminalRestart(TerminalID);
      });
    });
  });
}

std::vector<std::shared_ptr<Host>> Base::HostLinks() {
  std::vector<std::shared_ptr<Host>> links;
  hosts_.ForEach([&](const std::string&, std::shared_ptr<Host>& host) { links.push_back(host); });
  return links;
}

void Base::RemoveHost(const std::string& address, const Host* link) {
  Ignore([&] {
    const std::string key = "Key" + address;
    std::shared_ptr<Host>* registered = hosts_.Find(key);
    // Comparing the pointer and not just the address is what protects a successor from the same
    // address.
    if (registered && registered->get() == link) hosts_.Remove(key);
  });
}

void Base::Terminate(const std::vector<int32_t>& ending) {
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Terminating Base Station ..."); });
  Ignore([&] {
    // The aborts go out while the links are still open; closing comes only after each host has
    // been told of all the ending sessions.
    for (const int32_t id : ending) ForEachHost([&](Host& host) { Ignore([&] { host.TerminalAbort(id); }); });
  });
  Ignore([&] { ForEachHost([&](Host& host) { Ignore([&] { host.Terminate(); }); }); });
  Ignore([&] { hosts_.Clear(); });
}

// Restore reads in the order written here: listeners, number of links, then the links. The links
// are collected first because their number precedes them. The returned function gives -1 for a
// host that was not handed over.
std::function<int64_t(const IHost*)> Base::Save(SnapshotWriter& out) {
  listeners_.Save(out);
  std::vector<std::shared_ptr<Host>> links;
  for (std::shared_ptr<Host>& host : HostLinks())
    if (host->CanHandOver()) links.push_back(host);
  out.Int(static_cast<int64_t>(links.size()));
  std::unordered_map<const IHost*, int64_t> index;
  SnapshotCarrier carry(out);
  for (std::shared_ptr<Host>& host : links) {
    // The right side is evaluated first, so the size is taken before the new key goes in: the
    // first link gets 0, the second 1.
    index[host.get()] = static_cast<int64_t>(index.size());
    host->Carry(carry);
  }
  return [index = std::move(index)](const IHost* host) -> int64_t {
    auto found = index.find(host);
    return found == index.end() ? -1 : found->second;
  };
}

std::function<std::shared_ptr<IHost>(int64_t)> Base::Restore(SnapshotReader& in) {
  listeners_.Adopt(ListenerPair::Handed(in), HostOptions(),
                   [this](Socket::Handle handle) { AcceptHost(std::move(handle)); });
  std::vector<std::shared_ptr<IHost>> links;
  for (int64_t n = in.Int(); n > 0; --n) {
    auto host = std::make_shared<Host>();
    host->Resume(processTrace_, trace_, in, this);
    // The key has the same form as in AcceptHost, so a later connection from this address replaces
    // the resumed link.
    hosts_.Add("Key" + host->RemoteAddress(), host);
    links.push_back(host);
  }
  // The function shares ownership of the resumed links for as long as it is kept. The -1 that Save
  // gives for an unknown host comes back as nullptr, as does an index past the end.
  return [links = std::move(links)](int64_t i) -> std::shared_ptr<IHost> {
    return i >= 0 && static_cast<size_t>(i) < links.size() ? links[static_cast<size_t>(i)] : nullptr;
  };
}

}  // namespace quillmark
