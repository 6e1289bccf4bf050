#include "config/Config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/Error.h"
#include "common/Settings.h"
#include "common/modGlobal.h"

namespace quillmark {

static std::string_view Trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

int32_t ToWholeNumber(std::string_view text) {
  std::string_view t = Trim(text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') throw Error::TypeMismatch();  // "+-5" is not a number
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ptr != t.data() + t.size()) throw Error::TypeMismatch();
  if (ec == std::errc::result_out_of_range || value < INT32_MIN || value > INT32_MAX)
    throw Error::Overflow();
  if (ec != std::errc()) throw Error::TypeMismatch();
  return static_cast<int32_t>(value);
}

bool ToBoolean(std::string_view text) {
  std::string_view t = Trim(text);
  std::string lower;
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "true") return true;
  if (lower == "false") return false;
  std::string copy(t);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(v)) throw Error::TypeMismatch();
  return v != 0;
}

bool Config::MapEntry::IsPool() const {
  return (start == end && LastID > FirstID) || (start == 0 && end == 4294967295.0);
}

void Config::Initialize(const SettingsStore& store) {
  SettingsReader reader(store);
  TelnetPort = ToWholeNumber(reader.GetValue("TelnetPort", "23"));
  BasePort = ToWholeNumber(reader.GetValue("BasePort", "7001"));
  Password = reader.GetValue("Password", "*");
  Entry = reader.GetValue("Entry", ".");
  UpperCase = ToBoolean(reader.GetValue("UpperCase", "False"));
  LockH = reader.GetValue("LockH", "LOCK-H");
  NoAccess = reader.GetValue("NoAccess", "NO ACCESS ALLOWED");
  SessionInactivityTimeout = ToWholeNumber(reader.GetValue("SessionInactivityTimeout", "30"));
  TcpNoDelayEnabled = ToBoolean(reader.GetValue("TcpNoDelayEnabled", "True"));
  AdminPort = ToWholeNumber(reader.GetValue("AdminPort", "0"));
  AdminAddress = reader.GetValue("AdminAddress", "127.0.0.1");
  AdminToken = reader.GetValue("AdminToken", "");
  AdminControl = ToBoolean(reader.GetValue("AdminControl", "False"));
  {
    SettingsSection section(store, "Connection");
    RestartTerminalMsg = section.GetValue("RestartTerminalMsg", "RF\xFD" "0");
  }
  LoadMap(store);
}

void Config::LoadMap(const SettingsStore& store) {
  SettingsReader reader(store);
  for (int n = 1; n <= 999; ++n) {
    std::string value = reader.GetValue("Map" + std::to_string(n), "");
    if (value.empty()) continue;
    AddMapValue(value);
  }
  if (catchAll_ >= 0 && catchAll_ != static_cast<int>(map_.size()) - 1)
    std::swap(map_[catchAll_], map_.back());
}

void Config::AddMapValue(std::string_view value) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    fields.emplace_back(value.substr(start, comma == value.npos ? value.npos : comma - start));
    if (comma == value.npos) break;
    start = comma + 1;
  }
  if (fields.size() < 7)
    throw Error(ErrorNumber::InvalidArgument, "Address map entry with fewer than seven fields");
  if (fields.size() < 8) fields.emplace_back();
  if (fields.size() < 9) fields.emplace_back("False");
  if (fields.size() < 10) fields.emplace_back();

  // Built aside and appended whole, so a failing entry leaves nothing half-filled.
  MapEntry e;
  e.StartAddress = fields[0];
  e.EndAddress = fields[1];
  e.start = IPAddressToNumber(e.StartAddress);
  e.end = IPAddressToNumber(e.EndAddress);
  const bool catchAll = e.start == 0 && e.end == 4294967295.0;
  e.FirstID = ToWholeNumber(fields[2]);
  e.LastID = ToWholeNumber(fields[3]);
  e.Persistent = fields[4] == "True";
  e.Rows = ToWholeNumber(fields[5]);
  e.Cols = ToWholeNumber(fields[6]);
  e.KeymapName = fields[7];
  e.NoClipping = fields[8] == "True";
  e.InitString = fields[9];
  if (int64_t{e.LastID} < int64_t{e.FirstID} - 1)
    throw Error(ErrorNumber::InvalidArgument, "Address map entry whose last ID is below its first");
  e.InUse.assign(static_cast<size_t>(int64_t{e.LastID} - e.FirstID + 1), false);
  map_.push_back(std::move(e));
  if (catchAll) catchAll_ = static_cast<int>(map_.size()) - 1;
}

int32_t Config::AllocateTerminalID(std::string_view address) {
  if (map_.empty()) throw Error(ErrorNumber::AbsentKey, "The terminal address map has no entry");
  const double a = IPAddressToNumber(address);
  for (auto& e : map_) {
    if (!(e.start <= a && a <= e.end)) continue;
    if (e.IsPool()) {
      for (size_t k = 0; k < e.InUse.size(); ++k)
        if (!e.InUse[k]) {
          e.InUse[k] = true;
          return e.FirstID + static_cast<int32_t>(k);
        }
      return 0;
    }
    const double k = a - e.start;
    if (k >= static_cast<double>(e.InUse.size()))
      throw Error(ErrorNumber::AbsentKey, "Subscript out of range: the address lies beyond the entry's last ID");
    const auto index = static_cast<size_t>(k);
    const int32_t id = e.FirstID + static_cast<int32_t>(index);
    if (e.InUse[index]) return -id;
    e.InUse[index] = true;
    return id;
  }
  return 0;
}

Config::MapEntry* Config::EntryOf(int32_t id) {
  for (auto& e : map_)
    if (e.FirstID <= id && id <= e.LastID) return &e;
  return nullptr;
}

const Config::MapEntry* Config::EntryOf(int32_t id) const {
  for (const auto& e : map_)
    if (e.FirstID <= id && id <= e.LastID) return &e;
  return nullptr;
}

void Config::ReleaseTerminalID(int32_t id) {
  if (MapEntry* e = EntryOf(id)) e->InUse[static_cast<size_t>(int64_t{id} - e->FirstID)] = false;
}

bool Config::IsPersistent(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e && e->Persistent;
}

int32_t Config::TerminalRows(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e ? e->Rows : 10;
}

int32_t Config::TerminalCols(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e ? e->Cols : 26;
}

std::string Config::TerminalKeymap(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e ? e->KeymapName : "VT220";
}

bool Config::TerminalNoClipping(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e && e->NoClipping;
}

std::string Config::TerminalInitString(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e ? DecodeEscapes(e->InitString) : std::string();
}

}  // namespace quillmark
