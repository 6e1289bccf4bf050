#pragma once
// The telnet side of the process: loads the settings, listens on the telnet
// port, turns every accepted connection into a session (or refuses it), and
// ends sessions for whoever asks.

#include <cstdint>
#include <memory>
#include <string>

#include "common/KeyedTable.h"
#include "common/Socket.h"
#include "common/Trace.h"
#include "net/ISessionOwner.h"

namespace quillmark {

class Base;
class Config;
class SettingsStore;
class Keymap;
class Keymaps;
class Telnet;

class Server final : public ISessionOwner {
 public:
  explicit Server(SettingsStore& settings);
  ~Server();

  void Initialize(ProcessTrace* processTrace);
  void Listen();
  void NewSession(Socket::Handle socketHandle);
  void RemoveSession(int32_t TerminalID) override;
  void RemoveSessionLater(int32_t TerminalID, const Telnet* connection) override;
  void CloseSocket();
  void Terminate();

  // Fails while the host side does not exist (the telnet listeners failed).
  quillmark::Base& Base();
  // The live connection of terminal `id`, nullptr when it has none.
  Telnet* Connection(int32_t id);
  const quillmark::Config& Config() const { return *config_; }
  // Trace lines the writer could not write, since the start.
  uint64_t TraceLinesDropped() const { return processTrace_ ? processTrace_->LinesDropped() : 0; }

 private:
  void ListenOn(std::unique_ptr<Socket>& listener, const std::string& address);
  void RefuseConnection();
  void StartSession(int32_t id, const std::string& address);
  void UndoSession(int32_t id);
  std::shared_ptr<Keymap> LoadKeymap(int32_t id);
  void FailConnection();
  void mobjNewSessionSocket_Done(Socket::Method lastMethod);

  SettingsStore& settings_;
  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  std::unique_ptr<quillmark::Config> config_;
  std::unique_ptr<quillmark::Base> base_;
  // A session is kept in three records: its ID marked in use in the address
  // map, its connection here, its Terminal in the registry (where a persistent
  // one stays, offline, after it ends). StartSession and RemoveSession are the
  // only ways in and out, and each changes all three records or none.
  KeyedTable<std::unique_ptr<Telnet>> connections_;
  std::unique_ptr<Socket> mobjLocalSocket;
  std::unique_ptr<Socket> mobjSocket;
  std::shared_ptr<Socket> mobjNewSessionSocket;
  bool ClosePending = false;
  std::unique_ptr<Keymaps> keymaps_;
  uint64_t keymapsGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmark
