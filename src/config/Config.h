#pragma once
// The settings of the process, read once at start-up, and the terminal
// address map that turns a client address into a terminal ID.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/FreeIds.h"
#include "config/HostAllow.h"

namespace quillmark {

class ErrorObject;
class SettingsReader;
class SettingsStore;

class Config {
 public:
  struct MapEntry {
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
  // be converted ends it there and fails; what was read stays. Map entries
  // and HostAllow items that are refused are reported through `errors`
  // under "Initialize" and left out; the rest stand.
  void Initialize(const SettingsStore& store, ErrorObject* errors = nullptr);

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

  // The most IDs one map entry may take.
  static constexpr int64_t kMaxEntryIds = 1000000;

  // The operator's console: its port (0: none), address, access token and
  // whether it may end sessions and type into them.
  int32_t AdminPort = 0;
  std::string AdminAddress = "127.0.0.1";
  std::string AdminToken;
  bool AdminControl = false;

  // What a trace line shows for each character of a password.
  char PasswordMask() const { return Password.empty() ? '*' : Password[0]; }

  // Positive: the new ID; negative: minus the ID of this address that is in
  // use; 0: no ID.
  int32_t AllocateTerminalID(std::string_view address);
  void ReleaseTerminalID(int32_t id);
  bool IsPersistent(int32_t id) const;
  int32_t TerminalRows(int32_t id) const;
  int32_t TerminalCols(int32_t id) const;
  std::string TerminalKeymap(int32_t id) const;
  bool TerminalNoClipping(int32_t id) const;
  std::string TerminalInitString(int32_t id) const;

  const std::vector<MapEntry>& Map() const { return map_; }
  // Adds one stored map value, as loading does (tests and tools); fails for
  // a malformed or refused entry.
  void AddMapValue(std::string_view value);

 private:
  static MapEntry ParseMapValue(std::string_view value);
  static std::string Refusal(const MapEntry& e);
  void Append(MapEntry e);
  void ReadHostAllow(const SettingsReader& reader, ErrorObject* errors);
  void LoadMap(const SettingsStore& store, ErrorObject* errors);
  const MapEntry* EntryOf(int32_t id) const;
  MapEntry* EntryOf(int32_t id);

  std::vector<MapEntry> map_;
  int catchAll_ = -1;
};

// Conversions of the settings rules; both fail on text they cannot read.
int32_t ToWholeNumber(std::string_view text);
bool ToBoolean(std::string_view text);

}  // namespace quillmark
