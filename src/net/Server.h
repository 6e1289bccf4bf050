#pragma once
// The server: loads the settings, listens on the terminal ports (telnet,
// TLS, SSH) and hands every accepted link to the sessions, and starts the
// host side.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/KeyedTable.h"
#include "common/Trace.h"
#include "link/ListenerPair.h"

namespace quillmark {

class Base;
class Config;
struct HandOverCount;
class SettingsStore;
class Sessions;
class SnapshotReader;
class SnapshotWriter;
class SshListener;
class Telnet;
class TlsListener;

class Server final {
 public:
  explicit Server(SettingsStore& settings);
  ~Server();

  void Initialize(ProcessTrace* processTrace);
  void Listen();
  void Terminate();
  // SIGHUP: reads the settings file again as `quillmark --check` does. With
  // an error nothing changes (an error line says why); otherwise the
  // address map, the messages, HostAllow, the keymaps, the key file and
  // the TLS files apply to what comes next, and nobody is dropped. Ports,
  // addresses and the console keep their running settings. Reads the
  // small files once, on the event thread, as the start does.
  void Reload();
  // A live upgrade: the listeners, host links and sessions, written and
  // taken over (in place of Listen).
  HandOverCount Save(SnapshotWriter& out);
  HandOverCount Resume(SnapshotReader& in);

  // A standby: the host side and the sessions, no listener (in place of
  // Listen); once promoted, the listeners.
  void PrepareStandby();
  void ListenAsPromoted();
  // Why a promoted standby could not open one of its listeners now (the
  // active still holds it, say), naming its setting; empty when it could.
  std::string PortTaken() const;

  // Fails while the host side does not exist (the telnet listeners failed).
  quillmark::Base& Base();
  quillmark::Sessions& Sessions() { return *sessions_; }
  bool HasBase() const { return base_ != nullptr; }
  // Whether a telnet or host listener that was wanted could not be opened.
  bool ListenerFailed() const;
  const quillmark::Config& Config() const { return *config_; }
  // Trace lines the writer could not write, since the start.
  uint64_t TraceLinesDropped() const { return processTrace_ ? processTrace_->LinesDropped() : 0; }

 private:
  // The telnet listeners; a failure to open them is remembered.
  void ListenForTerminals();
  void OpenTelnetListeners();
  void NewBase();
  ListenerPair::Options TelnetOptions() const;
  // A link on the telnet port enters the sessions as every link does.
  void AcceptTelnet(Socket::Handle handle);
  // TLS and SSH: a listener that cannot open is an error line; the others run.
  // `handed`: the predecessor's TLS and SSH listening descriptors, after a
  // live upgrade.
  void ListenForSecureTerminals(std::array<int, 4> handed = {-1, -1, -1, -1});

  SettingsStore& settings_;
  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  std::unique_ptr<quillmark::Config> config_;
  std::unique_ptr<quillmark::Sessions> sessions_;
  std::unique_ptr<quillmark::Base> base_;
  // The telnet port: mobjLocalSocket on 127.0.0.1, mobjSocket on the interface.
  ListenerPair telnet_;
  std::unique_ptr<TlsListener> tls_;
  std::unique_ptr<SshListener> ssh_;
  bool listenFailed_ = false;
  // The text of every setting as it was applied (at the start or the last
  // reload), by key, to tell what a reload changes.
  std::map<std::string, std::string> applied_;
};

}  // namespace quillmark
