#include "net/Server.h"

#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Sessions.h"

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
  sessions_ = std::make_unique<quillmark::Sessions>(processTrace_, trace_, *config_, settings_);
}

void Server::ListenOn(std::unique_ptr<Socket>& listener, const std::string& address) {
  listener = std::make_unique<Socket>();
  listener->OnAccept = [this](Socket::Handle handle) {
    Trap(error_, "mobjSocket_Accept", Code::Own, Pass::Off, [&] { sessions_->NewSession(std::move(handle)); });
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
    base_->Initialize(processTrace_, trace_, config_.get(), &sessions_->Registry());
    quillmark::Base& base = *base_;
    sessions_->Attach({[&base](int32_t id) { base.TerminalInitialized(id); },
                       [&base](int32_t id) { base.TerminalTerminated(id); }});
    base_->Listen();
  });
}

quillmark::Base& Server::Base() {
  if (!base_) throw Error::AbsentObject();
  return *base_;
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
