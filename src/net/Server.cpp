#include "net/Server.h"

#include "common/EventLoop.h"
#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "client/Telnet.h"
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
  Trap(error_, "Initialize", Code::Own, Pass::Off, [&] { config_->Initialize(settings_); });
}

void Server::ListenOn(std::unique_ptr<Socket>& listener, const std::string& address) {
  listener = std::make_unique<Socket>();
  listener->OnAccept = [this](Socket::Handle handle) {
    Trap(error_, "mobjSocket_Accept", Code::Own, Pass::Off, [&] { NewSession(std::move(handle)); });
  };
  listener->Listen(address, config_->TelnetPort, config_->TcpNoDelayEnabled);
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

void Server::CloseSocket() {
  trace_.WriteTrace(1, "CloseSocket", "Closing socket.");
  if (mobjNewSessionSocket) {
    if (mobjNewSessionSocket->State() == Socket::kStateConnected) mobjNewSessionSocket->Close();
    ReleaseLater(std::move(mobjNewSessionSocket));
  }
  ClosePending = false;
}

void Server::mobjNewSessionSocket_Done(int lastMethod) {
  if (lastMethod == Socket::kMethodSend && ClosePending) CloseSocket();
}

void Server::NewSession(Socket::Handle socketHandle) {
  Trap(error_, "NewSession", Code::Own, Pass::Off, [&] {
    try {
      if (ClosePending) CloseSocket();
      ReleaseLater(std::move(mobjNewSessionSocket));
      mobjNewSessionSocket = std::make_unique<Socket>();
      mobjNewSessionSocket->OnDone = [this](int lastMethod) { mobjNewSessionSocket_Done(lastMethod); };
      mobjNewSessionSocket->SetHandle(std::move(socketHandle));
      std::string address = mobjNewSessionSocket->RemoteAddress();
      int32_t id = config_->AllocateTerminalID(address);
      if (id < 0) {
        RemoveSession(-id);
        address = mobjNewSessionSocket->RemoteAddress();
        id = config_->AllocateTerminalID(address);
      }
      if (id <= 0) return RefuseConnection();
      trace_.WriteTrace(1, "NewSession", "TerminalID ", id, " has been allocated.");
      // Sessions are built by the telnet side.
      throw Error(ErrorNumber::AbsentObject, "Terminal sessions are not available");
    } catch (...) {
      FailConnection();
      throw;
    }
  });
}

void Server::RefuseConnection() {
  trace_.WriteTrace(1, "NewSession", "Unable to map a Terminal ID for this IP Address.");
  ClosePending = true;
  mobjNewSessionSocket->Close();
}

void Server::FailConnection() {
  Ignore([&] {
    if (mobjNewSessionSocket && mobjNewSessionSocket->State() == Socket::kStateConnected) {
      mobjNewSessionSocket->Send("SYSTEM ERROR\r\n");
      mobjNewSessionSocket->Close();
    }
    ReleaseLater(std::move(mobjNewSessionSocket));
  });
}

void Server::RemoveSession(int32_t TerminalID) {
  Trap(error_, "RemoveSession", Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, "RemoveSession", "Removing session for TerminalID ", TerminalID);
    config_->ReleaseTerminalID(TerminalID);
    Base().Terminals().Item(TerminalID).Offline();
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
    base_.reset();
  });
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Telnet server terminated."); });
}

}  // namespace quillmark
