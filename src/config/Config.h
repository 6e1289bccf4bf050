#pragma once
// The settings of the process, read once at start-up, and the terminal
// address map that turns a client address into a terminal ID.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/FreeIds.h"
#include "config/HostAllow.h"

namespace quillmark {

class ErrorObject;
class SettingsReader;
class SettingsStore;

// A problem found while reading the settings. At start-up an error is an
// error line and a warning a level-1 line; `quillmark --check` prints both
// with the same words.
struct SettingsProblem {
  bool warning = false;
  int number = 0;
  std::string text;
};
using ProblemSink = std::function<void(const SettingsProblem&)>;

class Config {
 public:
  struct MapEntry {
    std::string Key;  // the setting it was read from ("Map3")
    int Line = 0;     // its line in the settings file; 0: not from the file
    std::string StartAddress, EndAddress;
    double start = 0, end = 0;
    int32_t FirstID = 0, LastID = 0;
    bool Persistent = false;
    int32_t Rows = 0, Cols = 0;
    std::string KeymapName;
    bool NoClipping = false;
    std::string InitString;  // printable escape form, as stored
    FreeIds Free;  // the entry's IDs not in use, as offsets from FirstID
    bool IsPool() const;
  };

  // Reads every setting in order, then the address map. A value that cannot
  // be converted ends it there and fails, naming the key, the value, its
  // line and the keys left in their empty state; what was read stays.
  // Unknown keys (warnings), refused map entries and HostAllow items (errors)
  // go to `report` and are left out; the rest stand.
  void Initialize(const SettingsStore& store, const ProblemSink& report = {});
  // Whether Initialize got past `key` (a name of the reading order) before
  // it stopped.
  bool Read(std::string_view key) const;
  // Where a setting was read from, for the lines that name it: "line 2:
  // BasePort = 70001", or the key alone when the file does not set it.
  std::string Origin(std::string_view key) const;
  // Whether the listener of port setting `key` opens on `port`.
  bool OpensOn(int32_t port, std::string_view key) const;
  // Why the telnet ("TelnetPort") or host ("BasePort") listener cannot open
  // on `address`, known before it is tried (a port outside 1..65535, the
  // host port the telnet port too), in the words of its error line; empty
  // when it can be tried.
  std::string ListenProblem(std::string_view key, std::string_view address) const;

  int32_t BasePort = 0;
  int32_t TelnetPort = 0;
  std::string Password;
  std::string Entry;
  bool UpperCase = false;
  std::string LockH;
  std::string NoAccess;
  std::string RestartTerminalMsg;
  int32_t SessionInactivityTimeout = 0;
  bool TcpNoDelayEnabled = true;
  // Idle seconds before the first keepalive probe on every connection; 0: none.
  int32_t KeepAliveSeconds = 60;
  bool TelnetNegotiation = false;
  quillmark::HostAllow HostAllow;

  // Terminal links beside telnet: telnet over TLS and SSH (a port of 0: none).
  bool TelnetEnabled = true;
  int32_t TlsPort = 0;
  std::string TlsCertificate, TlsKey, TlsClientCA;
  int32_t SshPort = 0;
  std::string SshHostKey, SshAuthorizedKeys;
  // Web terminals: their port (0: none), the HTTPS certificate and key (the
  // TLS ones when not set) and the file of enrolled devices.
  int32_t WebPort = 0;
  std::string WebCertificate, WebKey, WebDevices;
  // How long a TLS or SSH peer may take to finish its handshake.
  int32_t HandshakeSeconds = 60;

  // The most IDs one map entry may take.
  static constexpr int64_t kMaxEntryIds = 1000000;

  // The operator's console: its port (0: none), address, access token and
  // whether it may end sessions and type into them.
  int32_t AdminPort = 0;
  std::string AdminAddress = "127.0.0.1";
  std::string AdminToken;
  bool AdminControl = false;
  // A console setting was refused (an error line said why): AdminPort is
  // then 0, so the console is not tried.
  bool ConsoleRefused = false;
  static constexpr size_t kMinAdminTokenLength = 16;

  // What a trace line shows for each character of a password.
  char PasswordMask() const { return Password.empty() ? '*' : Password[0]; }

  // Positive: the new ID; negative: minus the ID of this address that is in
  // use; 0: no ID. An ID for which `keyOnly` holds is never given by address
  // (a pool passes over it).
  int32_t AllocateTerminalID(std::string_view address, const std::function<bool(int32_t)>& keyOnly = {});
  // The one ID an address maps to outside a pool; 0 for a pool or no entry.
  int32_t AddressID(std::string_view address) const;
  void ReleaseTerminalID(int32_t id);
  // The same answers for a link that names its ID (an SSH device key): the
  // entry whose IDs hold `id` is used, whatever its addresses.
  int32_t TakeTerminalID(int32_t id);
  // The lowest free ID of first..last (an SSH shared key), as a pool gives;
  // 0 when none is free or no entry holds them.
  int32_t TakeLowestTerminalID(int32_t first, int32_t last);
  bool IsPersistent(int32_t id) const;
  int32_t TerminalRows(int32_t id) const;
  int32_t TerminalCols(int32_t id) const;
  std::string TerminalKeymap(int32_t id) const;
  bool TerminalNoClipping(int32_t id) const;
  std::string TerminalInitString(int32_t id) const;

  // A reload: takes the settings of `next` for what comes next, except
  // those of the listeners and the console, which keep their running
  // values (as does what Origin and Read answer). Every ID in use stays in
  // use where the new map holds it; one it no longer holds is forgotten,
  // and its session runs on until it ends.
  void Reload(Config next);
  // The IDs in use, lowest first.
  std::vector<int32_t> IdsInUse() const;

  const std::vector<MapEntry>& Map() const { return map_; }
  // Adds one stored map value, as loading does (tests and tools); fails for
  // a malformed or refused entry.
  void AddMapValue(std::string_view value);

 private:
  static MapEntry ParseMapValue(std::string_view value);
  std::string Refusal(const MapEntry& e) const;
  void Append(MapEntry e);
  void ReadValues(const SettingsStore& store, const ProblemSink& report, bool onEveryValue = false);
  void ReadHostAllow(const SettingsStore& store, const ProblemSink& report);
  void CheckConsole(const ProblemSink& report);
  void ReadSecureLinks(const SettingsStore& store, const ProblemSink& report);
  void LoadMap(const SettingsStore& store, const ProblemSink& report, bool onEveryEntry = false);
  // After a value that stopped the reading: the problems of the values not
  // read, each said to be ignored for now.
  void ReportUnread(const SettingsStore& store, const ProblemSink& report, const std::vector<std::string>& told,
                    const std::string& stop) const;
  const MapEntry* EntryOf(int32_t id) const;
  static int32_t TakeFromPool(MapEntry& e, const std::function<bool(int32_t)>& keyOnly);
  MapEntry* EntryOf(int32_t id);

  std::vector<MapEntry> map_;
  int catchAll_ = -1;
  size_t readThrough_ = 0;  // how many names of the reading order were read
  int stopLine_ = 0;        // the line of the value that stopped the reading
  std::vector<std::pair<std::string, std::string>> origins_;
};

// The settings keys the program knows, top level and in [Connection]
// ("Connection.RestartTerminalMsg"), and the nearest of them to `name`.
bool KnownSettingsKey(std::string_view name);
std::string NearestSettingsKey(std::string_view name);
// Reports every key of the file that is not a known setting, as a warning.
void ReportUnknownKeys(const SettingsStore& store, const ProblemSink& report);

// Conversions of the settings rules; both fail on text they cannot read.
int32_t ToWholeNumber(std::string_view text);
bool ToBoolean(std::string_view text);

}  // namespace quillmark
