#pragma once
// The host side of the server: listens on the base port, keeps one link per
// host address and the registry of sessions, and tells every host when a
// terminal session starts and ends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyedTable.h"
#include "common/Socket.h"
#include "common/Trace.h"
#include "net/Terminals.h"

namespace quillmark {

class Config;
class Host;
class IClient;
class Terminal;

class Base {
 public:
  Base();
  ~Base();

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Config* config);
  void Listen();
  Terminal& TerminalInitialized(int32_t TerminalID, IClient* Client);
  void TerminalTerminated(int32_t TerminalID);
  // Takes the link out of the table when it is still the one registered for
  // the address (a newer link from the same address stays).
  void RemoveHost(const std::string& address, const Host* link);
  void Terminate();
  void AcceptHost(Socket::Handle socketHandle);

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
  void ListenOn(std::unique_ptr<Socket>& listener, const std::string& address);
  bool Admitted(Socket::Handle& socketHandle);
  template <class Visit>
  void ForEachHost(Visit&& visit);

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  KeyedTable<std::shared_ptr<Host>> hosts_;
  std::unique_ptr<quillmark::Terminals> terminals_;
  quillmark::Config* config_ = nullptr;
  std::unique_ptr<Socket> mobjSocket;
  std::unique_ptr<Socket> mobjLocalSocket;
  bool listenFailed_ = false;
};

}  // namespace quillmark
