#include "net/Server.h"

#include <unistd.h>

#include <functional>
#include <utility>

#include "common/InterfaceAddress.h"
#include "common/Metrics.h"
#include "common/Settings.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Sessions.h"
#include "net/SshListener.h"
#include "net/TlsListener.h"

namespace quillmark {

namespace {
const ListenerPair::Wording kListening{"Listening on local port ", "Listening on Interface ", true};
}  // namespace

Server::Server(SettingsStore& settings) : settings_(settings) {}

Server::~Server() = default;

void Server::Initialize(ProcessTrace* processTrace) {
  processTrace_ = processTrace;
  trace_ = processTrace->CreateObjectTrace("Quillmark", "Server");
  error_ = trace_.ErrorObject();
  config_ = std::make_unique<quillmark::Config>();
  // A file that cannot be read is reported; the defaults then stand.
  const bool read = Trap(error_, "Initialize", Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, "Initialize", "Telnet server is initializing ...");
    settings_.Refresh();
    return true;
  });
  if (!read)
    trace_.WriteTrace(1, "Initialize", "The settings file ", settings_.Path(),
                      " could not be read: the defaults are used.");
  else if (settings_.Found())
    trace_.WriteTrace(1, "Initialize", "Settings read from ", settings_.Path(), ".");
  else
    trace_.WriteTrace(1, "Initialize", "There is no settings file at ", settings_.Path(),
                      ": the defaults are used.");
  const ProblemSink report = [this](const SettingsProblem& problem) {
    if (problem.warning) return trace_.WriteTrace(1, "Initialize", "Warning: ", problem.text);
    error_.Capture(Error(problem.number, problem.text));
    error_.Report(false, 1, problem.number, "Initialize");
  };
  Trap(error_, "Initialize", Code::Own, Pass::Off, [&] { config_->Initialize(settings_, report); });
  sessions_ = std::make_unique<quillmark::Sessions>(processTrace_, trace_, *config_, settings_);
}

ListenerPair::Options Server::TelnetOptions() const {
  return {config_->TelnetPort, config_->TcpNoDelayEnabled, config_->KeepAliveSeconds,
          [this](const std::string& address) { return config_->ListenProblem("TelnetPort", address); },
          config_->Origin("TelnetPort")};
}

void Server::AcceptTelnet(Socket::Handle handle) {
  Trap(error_, trace_words::kAccept, Code::Own, Pass::Off, [&] {
    auto socket = std::make_shared<Socket>();
    socket->SetHandle(std::move(handle));
    socket->CountReceived(Counters().bytesFromTerminals);
    sessions_->NewLink(std::move(socket), {"telnet", "", 0, 0});
  });
}

// A port of 0 (written so, or left so because the reading stopped) opens no
// telnet listener; the host side is still set up.
void Server::Listen() {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    try {
      ListenForTerminals();
    } catch (...) {
      listenFailed_ = true;
      throw;
    }
    base_ = std::make_unique<quillmark::Base>();
    base_->Initialize(processTrace_, trace_, config_.get(), &sessions_->Registry());
    quillmark::Base& base = *base_;
    sessions_->Attach({[&base](int32_t id) { base.TerminalInitialized(id); },
                       [&base](int32_t id) { base.TerminalTerminated(id); }});
    base_->Listen();
  });
  if (sessions_ && base_) ListenForSecureTerminals();
}

void Server::ListenForSecureTerminals(std::array<int, 4> handed) {
  const std::string address = GetLocalIP();
  // A port that cannot be listened on is named with the setting it comes from.
  auto naming = [this](const char* key, const std::function<void()>& listen) {
    try {
      listen();
    } catch (const Error& e) {
      if (e.Description().rfind("Cannot listen on ", 0) != 0) throw;
      throw Error(e.Number(), e.Description() + " (" + config_->Origin(key) + ")");
    }
  };
  if (config_->TlsPort != 0)
    Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
      auto tls = std::make_unique<TlsListener>(trace_, *config_, *sessions_);
      naming("TlsPort", [&] { tls->Listen(address, {std::exchange(handed[0], -1), std::exchange(handed[1], -1)}); });
      tls_ = std::move(tls);
    });
  if (config_->SshPort != 0)
    Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
      auto ssh = std::make_unique<SshListener>(trace_, *config_, *sessions_);
      naming("SshPort", [&] { ssh->Listen(address, {std::exchange(handed[2], -1), std::exchange(handed[3], -1)}); });
      ssh_ = std::move(ssh);
    });
  // A listener the settings no longer want, or that could not be opened.
  for (const int fd : handed)
    if (fd >= 0) ::close(fd);
}

void Server::ListenForTerminals() {
  if (!config_->TelnetEnabled) {
    trace_.WriteTrace(1, "Listen", "TelnetEnabled is false: no telnet listener is opened.");
    return;
  }
  if (config_->TelnetPort == 0) {
    trace_.WriteTrace(1, "Listen", "TelnetPort is 0: no telnet listener is opened.");
    return;
  }
  telnet_.Open(trace_, kListening, GetLocalIP(), TelnetOptions(),
               [this](Socket::Handle handle) { AcceptTelnet(std::move(handle)); });
}

bool Server::ListenerFailed() const {
  // A port left 0 because the reading stopped before it was wanted and not opened.
  const bool unread = config_ && (!config_->Read("TelnetPort") || !config_->Read("BasePort"));
  return listenFailed_ || unread || (base_ && base_->ListenFailed());
}

quillmark::Base& Server::Base() {
  if (!base_) throw Error::AbsentObject("the host side is not running: not started, or shut down");
  return *base_;
}

void Server::Terminate() {
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Telnet server is terminating ..."); });
  telnet_.Close();
  Ignore([&] {
    if (tls_) tls_->Terminate();
  });
  Ignore([&] {
    if (ssh_) ssh_->Terminate();
  });
  Ignore([&] {
    if (base_) base_->Terminate(sessions_->NotKept());
  });
  Ignore([&] {
    if (sessions_) sessions_->Terminate();
  });
  Ignore([&] {
    if (sessions_) sessions_->Attach({});
    base_.reset();
  });
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Telnet server terminated."); });
}

}  // namespace quillmark
