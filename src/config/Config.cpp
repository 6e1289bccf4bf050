#include "config/Config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Trace.h"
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

namespace {

void ReportRefusal(ErrorObject* errors, const std::string& description) {
  if (!errors) return;
  errors->Capture(Error(ErrorNumber::InvalidArgument, description));
  errors->Report(false, 1, static_cast<int>(ErrorNumber::InvalidArgument), "Initialize");
}

}  // namespace

void Config::Initialize(const SettingsStore& store, ErrorObject* errors) {
  SettingsReader reader(store);
  // Read first, and nobody is let in until it has been: a failure in a
  // later setting must not open the base port to everyone.
  HostAllow = quillmark::HostAllow::Nobody();
  ReadHostAllow(reader, errors);
  TelnetPort = ToWholeNumber(reader.GetValue("TelnetPort", "23"));
  BasePort = ToWholeNumber(reader.GetValue("BasePort", "7001"));
  Password = reader.GetValue("Password", "*");
  Entry = reader.GetValue("Entry", ".");
  UpperCase = ToBoolean(reader.GetValue("UpperCase", "False"));
  LockH = reader.GetValue("LockH", "LOCK-H");
  NoAccess = reader.GetValue("NoAccess", "NO ACCESS ALLOWED");
  SessionInactivityTimeout = ToWholeNumber(reader.GetValue("SessionInactivityTimeout", "30"));
  TcpNoDelayEnabled = ToBoolean(reader.GetValue("TcpNoDelayEnabled", "True"));
  TelnetNegotiation = ToBoolean(reader.GetValue("TelnetNegotiation", "False"));
  KeepAliveSeconds = ToWholeNumber(reader.GetValue("KeepAliveSeconds", "60"));
  AdminPort = ToWholeNumber(reader.GetValue("AdminPort", "0"));
  AdminAddress = reader.GetValue("AdminAddress", "127.0.0.1");
  AdminToken = reader.GetValue("AdminToken", "");
  AdminControl = ToBoolean(reader.GetValue("AdminControl", "False"));
  {
    SettingsSection section(store, "Connection");
    RestartTerminalMsg = section.GetValue("RestartTerminalMsg", "RF\xFD" "0");
  }
  LoadMap(store, errors);
}

void Config::ReadHostAllow(const SettingsReader& reader, ErrorObject* errors) {
  std::vector<std::string> unreadable;
  HostAllow = quillmark::HostAllow::Parse(reader.GetValue("HostAllow", ""), unreadable);
  for (const std::string& item : unreadable)
    ReportRefusal(errors, "HostAllow item '" + item +
                              "' is neither an IPv4 address nor a CIDR range; it lets no host in");
}

void Config::LoadMap(const SettingsStore& store, ErrorObject* errors) {
  SettingsReader reader(store);
  for (int n = 1; n <= 999; ++n) {
    const std::string name = "Map" + std::to_string(n);
    std::string value = reader.GetValue(name, "");
    if (value.empty()) continue;
    MapEntry e = ParseMapValue(value);
    if (const std::string why = Refusal(e); !why.empty()) {
      ReportRefusal(errors, name + " = \"" + value + "\" is left out: " + why);
      continue;
    }
    Append(std::move(e));
  }
  if (catchAll_ >= 0 && catchAll_ != static_cast<int>(map_.size()) - 1)
    std::swap(map_[catchAll_], map_.back());
}

void Config::AddMapValue(std::string_view value) {
  MapEntry e = ParseMapValue(value);
  if (const std::string why = Refusal(e); !why.empty())
    throw Error(ErrorNumber::InvalidArgument, "Address map entry is left out: " + why);
  Append(std::move(e));
}

Config::MapEntry Config::ParseMapValue(std::string_view value) {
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

  MapEntry e;
  e.StartAddress = fields[0];
  e.EndAddress = fields[1];
  e.start = IPAddressToNumber(e.StartAddress);
  e.end = IPAddressToNumber(e.EndAddress);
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
  return e;
}

// Terminal IDs are positive (0 is the base station itself), and an entry's
// IDs are bounded so that one line cannot take the memory of the process.
std::string Config::Refusal(const MapEntry& e) {
  const int64_t ids = int64_t{e.LastID} - e.FirstID + 1;
  if (e.FirstID <= 0)
    return "its IDs must be positive, and the first is " + std::to_string(e.FirstID);
  if (ids > kMaxEntryIds)
    return "it would take " + std::to_string(ids) + " IDs, more than " + std::to_string(kMaxEntryIds);
  return {};
}

void Config::Append(MapEntry e) {
  const bool catchAll = e.start == 0 && e.end == 4294967295.0;
  e.Free = FreeIds(static_cast<uint32_t>(int64_t{e.LastID} - e.FirstID + 1));
  map_.push_back(std::move(e));
  if (catchAll) catchAll_ = static_cast<int>(map_.size()) - 1;
}

int32_t Config::AllocateTerminalID(std::string_view address) {
  if (map_.empty()) throw Error(ErrorNumber::AbsentKey, "The terminal address map has no entry");
  const double a = IPAddressToNumber(address);
  for (auto& e : map_) {
    if (!(e.start <= a && a <= e.end)) continue;
    if (e.IsPool()) {
      const std::optional<uint32_t> k = e.Free.TakeLowest();
      return k ? e.FirstID + static_cast<int32_t>(*k) : 0;
    }
    const double k = a - e.start;
    if (k >= static_cast<double>(e.Free.Count()))
      throw Error(ErrorNumber::AbsentKey, "Subscript out of range: the address lies beyond the entry's last ID");
    const auto offset = static_cast<uint32_t>(k);
    const int32_t id = e.FirstID + static_cast<int32_t>(offset);
    return e.Free.Take(offset) ? id : -id;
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
  if (MapEntry* e = EntryOf(id)) e->Free.Give(static_cast<uint32_t>(int64_t{id} - e->FirstID));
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
