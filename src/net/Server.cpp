#include "net/Server.h"

#include "common/EventLoop.h"
#include "common/InterfaceAddress.h"
#include "common/Metrics.h"
#include "common/Settings.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "client/Keymaps.h"
#include "net/Telnet.h"
#include "net/TelnetCommandFilter.h"
#include "client/VT100.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"

namespace quillmark {

Server::Server(SettingsStore& settings) : settings_(settings) {}

Server::~Server() = default;

void Server::Initialize(ProcessTrace* processTrace) {
  processTrace_ = processTrace;
  trace_ = processTrace->CreateObjectTrace("Quillmark", "Server");
  error_ = trace_.ErrorObject();
  config_ = std::make_unique<quillmark::Config>();
  // A file that cannot be read is reported; the defaults then stand.
  Trap(error_, "Initialize", Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, "Initialize", "Telnet server is initializing ...");
    settings_.Refresh();
  });
  Trap(error_, "Initialize", Code::Own, Pass::Off, [&] { config_->Initialize(settings_, &error_); });
}

void Server::ListenOn(std::unique_ptr<Socket>& listener, const std::string& address) {
  listener = std::make_unique<Socket>();
  listener->OnAccept = [this](Socket::Handle handle) {
    Trap(error_, "mobjSocket_Accept", Code::Own, Pass::Off, [&] { NewSession(std::move(handle)); });
  };
  listener->Listen(address, config_->TelnetPort, config_->TcpNoDelayEnabled, config_->KeepAliveSeconds);
}

void Server::Listen() {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, "Listen", "Listening on local port 127.0.0.1 Port ", config_->TelnetPort);
    ListenOn(mobjLocalSocket, "127.0.0.1");
    const std::string address = GetLocalIP();
    if (address != "127.0.0.1") {
      trace_.WriteTrace(1, "Listen", "Listening on Interface ", address, " Port ", config_->TelnetPort);
      ListenOn(mobjSocket, address);
    }
    base_ = std::make_unique<quillmark::Base>();
    base_->Initialize(processTrace_, trace_, config_.get());
    base_->Listen();
  });
}

quillmark::Base& Server::Base() {
  if (!base_) throw Error::AbsentObject();
  return *base_;
}

Telnet* Server::Connection(int32_t id) {
  std::unique_ptr<Telnet>* connection = connections_.Find(Terminals::Key(id));
  return connection ? connection->get() : nullptr;
}

void Server::CloseSocket() {
  trace_.WriteTrace(1, "CloseSocket", "Closing socket.");
  if (mobjNewSessionSocket) {
    if (mobjNewSessionSocket->State() == Socket::State::Connected) mobjNewSessionSocket->Close();
    // This may run inside the socket's own completion.
    asio::post(EventLoop(), [closed = std::move(mobjNewSessionSocket)] {});
  }
  ClosePending = false;
}

void Server::mobjNewSessionSocket_Done(Socket::Method lastMethod) {
  if (lastMethod == Socket::Method::Send && ClosePending) CloseSocket();
}

void Server::NewSession(Socket::Handle socketHandle) {
  Trap(error_, "NewSession", Code::Own, Pass::Off, [&] {
    try {
      if (ClosePending) CloseSocket();
      mobjNewSessionSocket = std::make_shared<Socket>();
      mobjNewSessionSocket->OnDone = [this](Socket::Method lastMethod) { mobjNewSessionSocket_Done(lastMethod); };
      mobjNewSessionSocket->SetHandle(std::move(socketHandle));
      std::string address = mobjNewSessionSocket->RemoteAddress();
      int32_t id = config_->AllocateTerminalID(address);
      if (id < 0) {
        RemoveSession(-id);
        address = mobjNewSessionSocket->RemoteAddress();
        id = config_->AllocateTerminalID(address);
      }
      if (id <= 0) return RefuseConnection();
      StartSession(id, address);
    } catch (...) {
      FailConnection();
      throw;
    }
  });
}

void Server::RefuseConnection() {
  trace_.WriteTrace(1, "NewSession", "Unable to map a Terminal ID for this IP Address.");
  ++Counters().terminalsRefused;
  VT100 screen;
  screen.RenderNormal();
  screen.EraseScreen();
  screen.Bell();
  screen.CursorAddress(1, 1);
  screen.RenderBlinking();
  screen.Text(config_->NoAccess);
  ClosePending = true;
  if (config_->TelnetNegotiation) mobjNewSessionSocket->Send(TelnetCommandFilter::kOffer);
  mobjNewSessionSocket->Send(screen.OutputBuffer());
  Counters().bytesToTerminals += screen.OutputBuffer().size();
  trace_.WriteTrace(1, "NewSession", "OutputBuffer = <", screen.OutputBuffer(), ">");
}

std::shared_ptr<Keymap> Server::LoadKeymap(int32_t id) {
  // Loaded for every session, so a changed keymap reaches the next one; an
  // unchanged file gives the keymaps already loaded, which sessions share.
  // A file that cannot be read is reported; the built-in tables serve.
  const bool readable = Trap(error_, "NewSession", Code::Own, Pass::Off, [&] {
    settings_.Refresh();
    return true;
  });
  if (!readable || !keymaps_ || keymapsGeneration_ != settings_.Generation()) {
    keymaps_ = std::make_unique<Keymaps>(settings_);
    if (readable) Trap(error_, "NewSession", Code::Own, Pass::Off, [&] { keymaps_->Load(); });
    if (!keymaps_->Exists("VT220")) keymaps_->Add("VT220")->LoadVT220Table();
    if (!keymaps_->Exists("VT100")) keymaps_->Add("VT100")->LoadVT100Table();
    keymapsGeneration_ = settings_.Generation();
  }
  Keymaps& keymaps = *keymaps_;
  std::shared_ptr<Keymap> keymap;
  Ignore([&] {
    const std::string name = config_->TerminalKeymap(id);
    trace_.WriteTrace(1, "NewSession", "Loading Keymap definition '", name, "'.");
    try {
      keymap = keymaps.Item(name);
    } catch (const std::exception&) {
      trace_.WriteTrace(1, "NewSession", "Keymap definition '", name,
                        "' was not found. Loading the default Keymap '", "VT220", "'");
      keymap = keymaps.Item("VT220");
    }
  });
  return keymap;
}

// Takes over the ID just allocated: when a step fails, the steps before it
// are undone, the ID released last.
void Server::StartSession(int32_t id, const std::string& address) {
  try {
    trace_.WriteTrace(1, "NewSession", "TerminalID ", id, " has been allocated.");
    // Names the connection's address, which the lines above do not.
    trace_.WriteTrace(1, "NewSession", "TerminalID ", id, " connected from ", address, ".");
    std::shared_ptr<Keymap> keymap = LoadKeymap(id);
    // Only a refused connection's send matters here; a session's do not.
    mobjNewSessionSocket->OnDone = nullptr;
    auto connection = std::make_unique<Telnet>();
    connection->Initialize(processTrace_, trace_, mobjNewSessionSocket, this, keymap,
                           {config_->PasswordMask(), config_->TelnetNegotiation});
    Telnet& telnet = *connection;
    connections_.Add(Terminals::Key(id), std::move(connection));
    Terminal& session = Base().TerminalInitialized(id, &telnet);
    telnet.Terminal(&session);
    telnet.Commit();
    // The connection owns its socket now; holding it here would keep it after the session ends.
    mobjNewSessionSocket.reset();
    trace_.WriteTrace(1, "NewSession", "New Session Intialized.");
    ++Counters().terminalsAccepted;
  } catch (...) {
    FailConnection();  // told before its connection is taken down
    UndoSession(id);
    throw;
  }
}

void Server::UndoSession(int32_t id) {
  Ignore([&] {
    if (!base_ || !base_->Terminals().Exists(id)) return;
    if (config_->IsPersistent(id))
      base_->Terminals().Item(id).Offline();  // its client is about to go
    else
      base_->Terminals().Remove(id);
  });
  Ignore([&] {
    const std::string key = Terminals::Key(id);
    if (!connections_.Exists(key)) return;
    std::unique_ptr<Telnet> connection = connections_.Remove(key);
    connection->Terminate();
    ReleaseLater(std::move(connection));
  });
  Ignore([&] { config_->ReleaseTerminalID(id); });
}

// The terminal of a connection that could not become a session is told so.
void Server::FailConnection() {
  Ignore([&] {
    if (mobjNewSessionSocket && mobjNewSessionSocket->State() == Socket::State::Connected) {
      mobjNewSessionSocket->Send("SYSTEM ERROR\r\n");
      mobjNewSessionSocket->Close();
    }
    mobjNewSessionSocket.reset();
  });
}

// The lookups come first: a session that is not all there is left as it is.
// After them nothing stops the removal half way; a step that fails is
// reported and the others still run.
void Server::RemoveSession(int32_t TerminalID) {
  Trap(error_, "RemoveSession", Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, "RemoveSession", "Removing session for TerminalID ", TerminalID);
    const std::string key = Terminals::Key(TerminalID);
    Terminal& session = Base().Terminals().Item(TerminalID);
    std::unique_ptr<Telnet> connection = connections_.Remove(key);
    config_->ReleaseTerminalID(TerminalID);
    const auto step = [&](auto&& action) { Trap(error_, "RemoveSession", Code::Own, Pass::Off, action); };
    step([&] { session.Offline(); });
    step([&] { Base().TerminalTerminated(TerminalID); });
    step([&] { connection->Terminate(); });
    ReleaseLater(std::move(connection));
    if (config_->IsPersistent(TerminalID)) {
      // Kept with its screen for when the terminal comes back.
      trace_.WriteTrace(1, "RemoveSession", "TerminalID ", TerminalID,
                        " is persistent: its session stays registered offline.");
      return;
    }
    Base().Terminals().Remove(TerminalID);
  });
}

void Server::RemoveSessionLater(int32_t TerminalID, const Telnet* connection) {
  std::weak_ptr<bool> alive = alive_;
  asio::post(EventLoop(), [this, alive, TerminalID, connection] {
    if (alive.expired()) return;
    std::unique_ptr<Telnet>* current = connections_.Find(Terminals::Key(TerminalID));
    if (current && current->get() == connection) RemoveSession(TerminalID);
  });
}

void Server::Terminate() {
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Telnet server is terminating ..."); });
  Ignore([&] {
    if (mobjSocket) mobjSocket->Close();
  });
  Ignore([&] {
    if (mobjLocalSocket) mobjLocalSocket->Close();
  });
  Ignore([&] {
    if (mobjNewSessionSocket) mobjNewSessionSocket->Close();
  });
  Ignore([&] {
    if (base_) base_->Terminate();
  });
  Ignore([&] {
    connections_.ForEach([](const std::string&, std::unique_ptr<Telnet>& connection) {
      Ignore([&] { connection->Terminate(); });
    });
  });
  Ignore([&] {
    connections_.Clear();
    base_.reset();
  });
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Telnet server terminated."); });
}

}  // namespace quillmark
