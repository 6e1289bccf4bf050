#pragma once
// Every terminal session and the rule of which ones are kept. A session is
// three records: its ID marked in use in the address map, its connection,
// its Terminal in the registry (where a persistent one stays, offline, after
// its connection ends). Every link comes in through NewLink; RemoveSession
// takes a session out. Each changes all three records or none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/KeyedTable.h"
#include "link/ByteStream.h"
#include "common/Trace.h"
#include "net/ISessionOwner.h"
#include "net/Terminals.h"

namespace quillmark {

class AuthorizedKeys;
class Config;
struct HandOverCount;
class IClient;
class IHost;
class SnapshotReader;
class SnapshotWriter;
class Keymap;
class Keymaps;
class SettingsStore;
class Telnet;
class Terminal;

class Sessions final : public ISessionOwner {
 public:
  // What the host side hears of sessions: a new one (every host is told
  // "I"), and the end of one that is not kept ("A" and the restart message).
  struct HostSide {
    std::function<void(int32_t id)> started;
    std::function<void(int32_t id)> ended;
  };

  // Writes on the server's channel: its lines are the server's.
  Sessions(ProcessTrace* processTrace, const ObjectTrace& serverTrace, quillmark::Config& config,
           SettingsStore& settings);
  ~Sessions();

  // How a link's ID is found: the address map by source address; a device
  // key's one ID, which its new link takes over; the lowest free ID of a
  // shared key's range, as a pool gives.
  enum class IdSource { Address, DeviceKey, KeyRange };

  // How a link finds its ID, and what the console shows of it.
  struct LinkIdentity {
    Transport transport = Transport::Telnet;
    // The client certificate's subject, the key's fingerprint, the web
    // device's name, or empty.
    std::string identity;
    // The key's or device's IDs; 0 when the address finds it.
    int32_t firstId = 0, lastId = 0;

    IdSource Source() const {
      if (firstId == 0) return IdSource::Address;
      return firstId == lastId ? IdSource::DeviceKey : IdSource::KeyRange;
    }
    // The telnet protocol runs on the link (telnet, TLS); SSH and web carry none.
    bool TelnetProtocol() const { return transport == Transport::Telnet || transport == Transport::Tls; }
  };

  // Until the host side is attached no session can start.
  void Attach(HostSide hostSide) { hostSide_ = std::move(hostSide); }
  // The key file's lines: the IDs they name are given only to their keys,
  // never by address.
  void KeyIds(std::shared_ptr<const AuthorizedKeys> keys) { keyIds_ = std::move(keys); }
  // What names an ID for links that bring their own (a web device line):
  // the words for the refusal of a telnet or TLS link whose address maps
  // to it, which never gets or takes it; empty when nothing names it.
  void NamedIds(std::function<std::string(int32_t id)> namedBy) { namedBy_ = std::move(namedBy); }

  // A terminal link, accepted (telnet) or with its handshake done: a
  // session, the takeover of its ID, or the NoAccess screen.
  void NewLink(std::shared_ptr<ByteStream> stream, LinkIdentity identity);
  // Ends the session of `TerminalID` as a dropped connection does: a
  // persistent one stays registered offline.
  void RemoveSession(int32_t TerminalID) override;
  void RemoveSessionLater(int32_t TerminalID, const Telnet* connection) override;
  // The operator's End: an online session ends as the sweep would end it (a
  // persistent one goes offline); an offline one is ended for good.
  void End(int32_t TerminalID);
  // Ends a session without a connection (a persistent one, offline): it
  // leaves the registry and the hosts are told, as for any ended session.
  // False when `TerminalID` is no such session.
  bool EndForGood(int32_t TerminalID);
  // Ends every session that is not kept and whose last key is too long ago.
  void SweepIdle(const std::function<bool(std::chrono::steady_clock::time_point lastTouched)>& idleTooLong);
  // The registered sessions that end with the process (the hosts are told).
  std::vector<int32_t> NotKept();
  // Closes every connection; sessions end without a word to the hosts.
  void Terminate();

  // A live upgrade: every session of the registry and its connection,
  // written and taken over. A connection whose link cannot be handed over
  // ends, once the loop runs, as a dropped one does. Adds the sessions and
  // terminal links it wrote (or read) to `count`.
  void Save(SnapshotWriter& out, const std::function<int64_t(const IHost*)>& hostIndex, HandOverCount& count);
  void Restore(SnapshotReader& in, const std::function<std::shared_ptr<IHost>(int64_t)>& hostAt,
               HandOverCount& count);

  // After a failover: the sessions a standby held, offline, each taken back
  // by the next link of its ID as a persistent one is, until the grace
  // ends; then the ones not taken back end as dropped ones do.
  void Hold(std::unordered_set<int32_t> ids) { held_ = std::move(ids); }
  size_t EndHeld();

  bool Persistent(int32_t id) const;
  // The keymap a connection of terminal `id` would have.
  std::shared_ptr<Keymap> KeymapOf(int32_t id);
  // The live connection of terminal `id`, nullptr when it has none.
  Telnet* Connection(int32_t id);
  quillmark::Terminals& Registry() { return registry_; }
  // The address session `id` last connected from; empty when it has none.
  const std::string& LastAddress(int32_t id);
  // The link of online session `id`; nullptr when it has none.
  const LinkIdentity* Link(int32_t id) const;
  // Open links in session over `transport`.
  size_t Links(Transport transport) const;

 private:
  // A session for the link, or the NoAccess screen; a failure throws.
  void Admit(std::shared_ptr<ByteStream>& stream, LinkIdentity& identity);
  // `why`: the reason the trace gives, when it is not the address map's.
  void RefuseLink(std::shared_ptr<ByteStream> stream, const LinkIdentity& identity, const std::string& why = "");
  std::string NoAccessScreen() const;
  // Why no ID is found for a link by address, for the refusal line.
  std::string RefusalReason(const std::string& address) const;
  int32_t AllocateTerminalID(const LinkIdentity& identity, const std::string& address);
  void StartSession(int32_t id, const std::string& address, std::shared_ptr<ByteStream>& stream,
                    LinkIdentity identity);
  // The stream of a link that carries the telnet protocol: its telnet stage.
  std::shared_ptr<ByteStream> TelnetLink(std::shared_ptr<ByteStream> stream);
  Terminal& Register(int32_t id, IClient* client);
  void UndoSession(int32_t id);
  std::shared_ptr<Keymap> LoadKeymap(const std::string& name);
  void ResumeConnection(Terminal& session, SnapshotReader& in);
  void EndDropped(int32_t id);
  static void FailConnection(std::shared_ptr<ByteStream>& stream);

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  quillmark::Config& config_;
  SettingsStore& settings_;
  // The host side's start of a session reports on its own channel.
  ErrorObject hostSideErrors_;
  HostSide hostSide_;
  std::function<std::string(int32_t id)> namedBy_;
  quillmark::Terminals registry_;
  KeyedTable<std::unique_ptr<Telnet>> connections_;
  std::unordered_map<int32_t, LinkIdentity> links_;  // beside each connection
  std::shared_ptr<const AuthorizedKeys> keyIds_;
  std::unordered_set<int32_t> held_;
  std::unique_ptr<Keymaps> keymaps_;
  uint64_t keymapsGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmark
