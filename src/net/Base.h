#pragma once
// The host side of the server: listens on the base port, keeps one link per
// host address, and tells every host when a terminal session starts and
// ends. The registry it hands its links belongs to the sessions.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyedTable.h"
#include "common/Trace.h"
#include "link/ListenerPair.h"

namespace quillmark {

class Config;
class Host;
class IHost;
class SnapshotReader;
class SnapshotWriter;
class Terminals;

class Base {
 public:
  Base();
  ~Base();

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Config* config,
                  quillmark::Terminals* registry);
  void Listen();
  // Every host is told of the new session.
  void TerminalInitialized(int32_t TerminalID);
  // Every host is told that the session ended.
  void TerminalTerminated(int32_t TerminalID);
  // Tells every host that the session has ended ("A", then the restart
  // message), persistent or not.
  void TellHostsEnded(int32_t TerminalID);
  // Takes the link out of the table when it is still the one registered for
  // the address (a newer link from the same address stays).
  void RemoveHost(const std::string& address, const Host* link);
  // Tells every host of the sessions in `ending`, then closes the links.
  void Terminate(const std::vector<int32_t>& ending);
  void AcceptHost(Socket::Handle socketHandle);
  // A live upgrade: the host listeners and links, written and taken over.
  // Save gives each link's index, Restore the link of an index (nullptr
  // for none), for the sessions that answer them.
  std::function<int64_t(const IHost*)> Save(SnapshotWriter& out);
  std::function<std::shared_ptr<IHost>(int64_t)> Restore(SnapshotReader& in);

  // Every host listener it opened is listening.
  bool Listening() const;
  // A host listener that was wanted could not be opened.
  bool ListenFailed() const { return listenFailed_; }
  size_t HostCount() const { return hosts_.Count(); }
  // The connected host links, in order of connection.
  std::vector<std::shared_ptr<Host>> HostLinks();
  quillmark::Terminals& Terminals() { return *terminals_; }
  quillmark::Config& Config() { return *config_; }

 private:
  ListenerPair::Options HostOptions() const;
  bool Admitted(Socket::Handle& socketHandle);
  template <class Visit>
  void ForEachHost(Visit&& visit);

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  KeyedTable<std::shared_ptr<Host>> hosts_;
  quillmark::Terminals* terminals_ = nullptr;
  quillmark::Config* config_ = nullptr;
  // The base port: mobjLocalSocket on 127.0.0.1, mobjSocket on the interface.
  ListenerPair listeners_;
  bool listenFailed_ = false;
};

}  // namespace quillmark
