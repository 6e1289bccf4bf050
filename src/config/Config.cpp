/*
 * Turns a settings store into the server's configuration and hands out terminal IDs from its
 * address map. Initialize reads the ordered values, then the secure link settings, checks the
 * console, and loads Map1 to Map999; a bad ordered value or unreadable map entry ends this with an
 * Error, after which ReportUnread goes over everything again to report the remaining problems. The
 * index of the last value reached, the line of the stop and the origin texts are shared by the
 * reading and the later messages. At run time the map alone gives IDs out and takes them back, and
 * Reload moves the IDs in use into a new configuration.
 */
#include "config/Config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <arpa/inet.h>

#include "common/Error.h"
#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "common/modGlobal.h"

namespace quillmark {

// Strips spaces and tabs only; the result is a view into the caller's text, so it must not outlive
// it.
static std::string_view Trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// Accepts blanks around the number and one sign, nothing else: "+12" is 12, while "", "+" and
// "12x" are a type mismatch.
int32_t ToWholeNumber(std::string_view text) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand.
  std::string_view t = Trim(text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') throw Error::TypeMismatch();  // "+-5" is not a number
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // For a number too long even for 64 bits from_chars still moves past all its digits, so pure
  // digits get through here and become an overflow below, while digits followed by other
  // characters stay a mismatch.
  if (t.empty() || ptr != t.data() + t.size()) throw Error::TypeMismatch();
  // Parsing into 64 bits lets 3000000000 be told apart as an overflow rather than as text that is
  // no number.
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
  // strtod needs a terminated string, which a view does not promise.
  std::string copy(t);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // The whole text has to be consumed, and "inf", "nan" or 1e999 are refused; so "0" is false, and
  // "-1" and "0.5" are both true.
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(v)) throw Error::TypeMismatch();
  return v != 0;
}

bool Config::MapEntry::IsPool() const {
  return (start == end && LastID > FirstID) || (start == 0 && end == 4294967295.0);
}

namespace {

// The settings in the order Initialize reads them; the address map follows.
const char* const kReadOrder[] = {
    "HostAllow",  "TelnetPort",       "BasePort",          "Password",  "Entry",
    "UpperCase",  "LockH",            "NoAccess",          "SessionInactivityTimeout",
    "TcpNoDelayEnabled", "TelnetNegotiation", "KeepAliveSeconds", "AdminPort",
    "AdminAddress", "AdminToken",     "AdminControl",      "RestartTerminalMsg"};
constexpr size_t kReadCount = sizeof kReadOrder / sizeof kReadOrder[0];

// Keys known but read elsewhere or not yet used; never warned about.
const char* const kOtherKeys[] = {"TelnetEnabled", "TlsPort",          "TlsCertificate", "TlsKey",
                                  "TlsClientCA",   "SshPort",          "SshHostKey",
                                  "SshAuthorizedKeys", "HandshakeSeconds", "WebPort",      "WebCertificate", "WebKey",
                                  "WebDevices",    "Connection",       "QuillmarkKeymaps",
                                  "ReplicationPort", "StandbyOf",      "ReplicationSecret",
                                  "FailoverGraceSeconds", "SharedAddress"};

// Values never written out: a trace or a --check run shows only that they are set.
bool Secret(std::string_view key) { return key == "AdminToken"; }

// RestartTerminalMsg is the one ordered setting kept in a named section; Where adds that section
// to the name in messages.
std::string SectionOf(std::string_view key) { return key == "RestartTerminalMsg" ? "Connection" : ""; }

// "line 3: BasePort = "abc"", the value as written in the file.
std::string Where(const SettingsStore& store, std::string_view key) {
  const std::string section = SectionOf(key);
  const auto source = store.Source(section, key);
  const std::string name = (section.empty() ? "" : section + ".") + std::string(key);
  // A key that is not in the file has no line or text, so messages about its default carry just
  // the name.
  if (!source) return name;
  return "line " + std::to_string(source->line) + ": " + name + " = " +
         (Secret(key) ? std::string("(set)") : source->text);
}

// Names the ordered values behind the failed one. Each name is added with ", " after it and the
// last ", " becomes " and ": a stop at AdminToken gives "AdminControl, RestartTerminalMsg and the
// address map". A stop at the last value leaves the list empty, hence the size check.
std::string StoppedClause(size_t failedAt) {
  std::string keys;
  for (size_t i = failedAt + 1; i < kReadCount; ++i) keys += std::string(kReadOrder[i]) + ", ";
  if (keys.size() >= 2) keys.replace(keys.size() - 2, 2, " and ");
  return "; reading stopped there, so " + keys + "the address map keep their empty state";
}

// The meaning of a conversion's failure, in words.
std::string Meaning(const Error& e, const char* kind) {
  // An overflow gets its own wording; a mismatch that explains itself after the prefix keeps that
  // explanation, and the caller's `kind` is used only when there is none.
  if (e.Number() == static_cast<int>(ErrorNumber::Overflow)) return " does not fit in a 32-bit whole number";
  const std::string what = e.Description();
  const std::string prefix = "Type mismatch: ";
  if (what.rfind(prefix, 0) == 0) return ": " + what.substr(prefix.size());
  return std::string(" ") + kind;
}

// Reads one ordered value at a time and turns a failure into an Error that names the line and what
// was left unread. It writes its progress straight into the Config's members through references,
// so after a throw the Config still knows how far the reading came.
class Reading {
 public:
  Reading(const SettingsStore& store, size_t& readThrough, int& stopLine, bool alone = false)
      : store_(store), readThrough_(readThrough), stopLine_(stopLine), alone_(alone) {}

  std::string Text(const char* key, std::string_view defaultValue) {
    Next(key);
    try {
      const auto v = store_.Value(SectionOf(key), key);
      return v ? *v : std::string(defaultValue);
    } catch (const Error& e) {
      throw Stop(e, "cannot be read");
    }
  }
  int32_t Number(const char* key, std::string_view defaultValue) {
    // Text stands outside the try block because its errors already carry the line and the clause;
    // wrapping them again would double the message.
    const std::string text = Text(key, defaultValue);
    try {
      return ToWholeNumber(text);
    } catch (const Error& e) {
      throw Stop(e, "is not a number");
    }
  }
  bool Boolean(const char* key, std::string_view defaultValue) {
    const std::string text = Text(key, defaultValue);
    try {
      return ToBoolean(text);
    } catch (const Error& e) {
      throw Stop(e, "is neither True, False nor a number");
    }
  }
  // Every key read without failing.
  void Done() { readThrough_ = kReadCount; }

 private:
  // The key must be one of kReadOrder, since Stop uses the index found here to look the name up
  // again.
  void Next(const char* key) {
    for (at_ = 0; at_ < kReadCount && std::string_view(kReadOrder[at_]) != key; ++at_) {
    }
    // Set before the value is read, so it counts the values already passed: while TelnetPort,
    // index 1, is read, only HostAllow counts as read, and a failure leaves it that way.
    readThrough_ = at_;
  }
  Error Stop(const Error& e, const char* kind) const {
    const char* key = kReadOrder[at_];
    const auto source = store_.Source(SectionOf(key), key);
    stopLine_ = source ? source->line : 0;
    // A value read on its own stops nothing.
    return Error(e.Number(), Where(store_, key) + Meaning(e, kind) + (alone_ ? std::string() : StoppedClause(at_)));
  }

  const SettingsStore& store_;
  size_t& readThrough_;
  int& stopLine_;
  bool alone_;
  size_t at_ = 0;
};

void Report(const ProblemSink& report, ErrorNumber number, std::string text, bool warning = false) {
  // The sink may be empty, in which case the problem is dropped silently.
  if (report) report({warning, static_cast<int>(number), std::move(text)});
}

// Edit distance without regard to case, kept in a single row: after round i, row[j] is the cost of
// turning the first i characters of `a` into the first j of `b`. "BsePort" to "BasePort" is 1,
// "baseport" to "BasePort" is 0.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, as it is the diagonal neighbour for the
      // next column.
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "Map" and a number from 1 to 999 without leading zeros.
bool IsMapKey(std::string_view name) {
  // Four to six characters leave room for one to three digits: "Map7" and "Map999" pass, "Map07"
  // and "Map1000" do not.
  if (name.size() < 4 || name.size() > 6 || name.substr(0, 3) != "Map" || name[3] == '0') return false;
  for (char c : name.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool KnownSettingsKey(std::string_view name) {
  // Names are compared exactly, case included. RestartTerminalMsg counts only with its section in
  // front, so the loop below skips the bare name.
  if (IsMapKey(name) || name == "Connection.RestartTerminalMsg") return true;
  for (const char* key : kReadOrder)
    if (name == key && name != "RestartTerminalMsg") return true;
  for (const char* key : kOtherKeys)
    if (name == key) return true;
  return false;
}

std::string NearestSettingsKey(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Map names are handled apart, because the edit distance knows none of the 999: "map12" suggests
  // "Map12", while "MAP007" is no valid key in any case and gets the range as its answer.
  if (lower.rfind("map", 0) == 0 && lower.size() > 3 &&
      lower.find_first_not_of("0123456789", 3) == std::string::npos) {
    const std::string candidate = "Map" + lower.substr(3);
    return IsMapKey(candidate) ? candidate : "Map1 to Map999";
  }
  std::vector<std::string> known(std::begin(kOtherKeys), std::end(kOtherKeys));
  // Comparing through a string_view compares the characters; two plain pointers would compare
  // addresses.
  for (const char* key : kReadOrder) known.emplace_back(key == std::string_view("RestartTerminalMsg")
                                                            ? "Connection.RestartTerminalMsg"
                                                            : key);
  std::string best;
  // Only a strictly smaller distance replaces the best, so among equals the first in the list
  // wins.
  size_t bestDistance = SIZE_MAX;
  for (const std::string& key : known)
    if (const size_t d = Distance(name, key); d < bestDistance) {
      bestDistance = d;
      best = key;
    }
  return best;
}

// Unknown keys are warnings and never stop the reading; a misspelt name is told with its line and
// the closest known name.
void ReportUnknownKeys(const SettingsStore& store, const ProblemSink& report) {
  auto check = [&](const std::string& name, int line) {
    if (KnownSettingsKey(name)) return;
    Report(report, ErrorNumber::InvalidArgument,
           "line " + std::to_string(line) + ": " + name + " is not a known setting; the nearest known name is " +
               NearestSettingsKey(name),
           true);
  };
  for (const auto& [key, line] : store.Keys("")) check(key, line);
  for (const auto& [key, line] : store.Keys("Connection")) check("Connection." + key, line);
}

// True only for ordered settings that were passed without a failure; the secure link settings and
// map entries are not tracked here, so they yield false.
bool Config::Read(std::string_view key) const {
  for (size_t i = 0; i < readThrough_ && i < kReadCount; ++i)
    if (key == kReadOrder[i]) return true;
  return false;
}

// Gives the text Initialize stored for the key, such as its line and value, or the bare key when
// none was stored.
std::string Config::Origin(std::string_view key) const {
  for (const auto& [name, where] : origins_)
    if (name == key) return where;
  return std::string(key);
}

void Config::Initialize(const SettingsStore& store, const ProblemSink& report) {
  // Every text told during the reading is kept as well as passed on, so that ReportUnread can
  // leave out what the operator has already seen.
  std::vector<std::string> told;
  const ProblemSink tell = [&](const SettingsProblem& p) {
    told.push_back(p.text);
    if (report) report(p);
  };
  origins_.clear();
  // The origins are collected before any value is read, since the checks that follow quote them
  // even when the reading stops early.
  for (const char* key : kReadOrder) origins_.emplace_back(key, Where(store, key));
  for (const char* key : kOtherKeys) origins_.emplace_back(key, Where(store, key));
  ReportUnknownKeys(store, tell);
  // Read first, and nobody is let in until it has been: a failure in a
  // later setting must not open the base port to everyone.
  HostAllow = quillmark::HostAllow::Nobody();
  // The console opens after every other listener: its port is checked against theirs.
  bool consoleChecked = false;
  try {
    ReadValues(store, tell);
    ReadSecureLinks(store, tell);
    CheckConsole(tell);
    consoleChecked = true;
    LoadMap(store, tell);
  } catch (const Error& stop) {
    // A stop in the ordered values or secure links skips the check above, yet AdminPort may
    // already hold a value, for example when AdminControl is the one that failed. The check
    // therefore runs here on what has been read.
    if (!consoleChecked) CheckConsole(tell);
    ReportUnread(store, report, told, stop.Description());
    throw;
  }
}

// The values after the one that stopped are read each on its own into a
// copy nobody uses, so that the operator meets every problem at once and
// not one per start. What the reading itself told is not told again.
void Config::ReportUnread(const SettingsStore& store, const ProblemSink& report, const std::vector<std::string>& told,
                          const std::string& stop) const {
  if (!report) return;
  const std::string suffix =
      "; ignored for now, as the reading stopped at " +
      (stopLine_ ? "line " + std::to_string(stopLine_) : std::string("an earlier value"));
  // Compares by beginning, not by equality: the text that stopped the reading goes on with ";
  // reading stopped there", while the same value read on its own gives the text without that
  // clause.
  auto known = [&](const std::string& text) {
    if (stop.rfind(text, 0) == 0) return true;
    for (const std::string& t : told)
      if (t.rfind(text, 0) == 0) return true;
    return false;
  };
  const ProblemSink later = [&](const SettingsProblem& p) {
    if (p.warning || known(p.text)) return;
    report({false, p.number, p.text + suffix});
  };
  // What is thrown stays the value that stopped the reading.
  try {
    // A separate Config takes the values, so this one keeps its partial state, its progress and
    // its stop line; the origins are copied because the port messages quote them.
    Config rest;
    rest.origins_ = origins_;
    rest.ReadValues(store, later, true);
    rest.ReadSecureLinks(store, later);
    rest.CheckConsole(later);
    rest.LoadMap(store, later, true);
  } catch (const std::exception&) {
  }
}

// The ports the console must not share: the listeners opened before it.
bool Config::OpensOn(int32_t port, std::string_view key) const {
  // Port 0 means a closed listener, so two closed listeners never count as sharing a port.
  if (port == 0) return false;
  // With TelnetEnabled off the telnet port is free for others: TlsPort may then be 23 although
  // TelnetPort is 23 too.
  if (key == "TelnetPort") return TelnetEnabled && TelnetPort == port;
  if (key == "BasePort") return BasePort == port;
  if (key == "TlsPort") return TlsPort == port;
  if (key == "SshPort") return SshPort == port;
  if (key == "WebPort") return WebPort == port;
  return false;
}

// Returns the reason a telnet listener cannot open, or an empty text when there is none. Any key
// but BasePort is treated as TelnetPort, and the address serves the message only.
std::string Config::ListenProblem(std::string_view key, std::string_view address) const {
  const int32_t port = key == "BasePort" ? BasePort : TelnetPort;
  const std::string listen = "Cannot listen on " + std::string(address) + " port " + std::to_string(port);
  if (port < 1 || port > 65535)
    return listen + ": the port is not between 1 and 65535 (" + Origin(key) + ")";
  // The clash is checked from BasePort's side only, so equal ports refuse BasePort and leave
  // TelnetPort without a complaint.
  if (key == "BasePort" && OpensOn(port, "TelnetPort"))
    return listen + ": it is the TelnetPort too (" + Origin("TelnetPort") + "; " + Origin("BasePort") + ")";
  return {};
}

namespace {

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsAddress(const std::string& address) {
  // The IPv6 buffer is the larger of the two, so it can take the result of either parse.
  in6_addr any{};
  return inet_pton(AF_INET, address.c_str(), &any) == 1 || inet_pton(AF_INET6, address.c_str(), &any) == 1;
}

// Characters of UTF-8 text, as the console counts them.
size_t Characters(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter such as C3
  // A9 counts once.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

// A console that would not open is told here, with the setting's line, and
// not tried at all.
void Config::CheckConsole(const ProblemSink& report) {
  // Port 0 means no console is wanted, so its other settings are not looked at. The branches below
  // stop at the first reason found; a token may be missing on a loopback address, but one that is
  // set must have the minimum length everywhere.
  if (AdminPort == 0) return;
  const std::string closed = "The console is not opened: ";
  std::string why;
  if (AdminPort < 0 || AdminPort > 65535) {
    why = closed + "AdminPort " + std::to_string(AdminPort) + " is not a TCP port (" + Origin("AdminPort") + ")";
  } else if (!IsLoopbackAddress(AdminAddress) && AdminToken.empty()) {
    why = closed + "AdminAddress " + AdminAddress + " is not a loopback address and no AdminToken is set (" +
          Origin("AdminAddress") + ")";
  } else if (!IsAddress(AdminAddress)) {
    why = closed + "AdminAddress " + AdminAddress + " is not an IP address (" + Origin("AdminAddress") + ")";
  } else if (!AdminToken.empty() && Characters(AdminToken) < kMinAdminTokenLength) {
    why = closed + "AdminToken is shorter than " + std::to_string(kMinAdminTokenLength) + " characters (" +
          Origin("AdminToken") + ")";
  } else {
    // The other listeners open on 127.0.0.1 and the interface address, before the console.
    const bool shared = AdminAddress == "127.0.0.1" || AdminAddress == "0.0.0.0" || AdminAddress == "::" ||
                        AdminAddress == GetLocalIP();
    for (const char* other : {"TelnetPort", "BasePort", "TlsPort", "SshPort"})
      if (shared && OpensOn(AdminPort, other)) {
        why = closed + "AdminPort " + std::to_string(AdminPort) + " is the " + other + " too (" + Origin(other) +
              "; " + Origin("AdminPort") + ")";
        break;
      }
  }
  if (why.empty()) return;
  Report(report, ErrorNumber::InvalidArgument, why);
  // The flag tells a refused console from one that was never asked for, as both end with port 0;
  // the zero also makes a second call return at once.
  ConsoleRefused = true;
  AdminPort = 0;
}

namespace {

// $XDG_..._HOME, or its fallback under the home directory.
std::string XdgPath(const char* variable, const char* fallback, const char* file) {
  // A variable that is set but empty counts as unset. With HOME=/home/op and no XDG_STATE_HOME the
  // host key file is /home/op/.local/state/quillmark/ssh_host_ed25519_key; with neither variable
  // the path starts at the working directory.
  std::string base;
  if (const char* value = std::getenv(variable); value && *value)
    base = value;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::string(home) + "/" + fallback;
  else
    base = ".";
  return base + "/quillmark/" + file;
}

}  // namespace

// Read apart from the ordered settings: a bad value here leaves only the
// TLS or SSH listener closed (the port stays 0), never the telnet port.
void Config::ReadSecureLinks(const SettingsStore& store, const ProblemSink& report) {
  // Nothing thrown by the store as an Error leaves this helper: the failure is told and the
  // fallback stands in, which is what keeps these settings from stopping the rest.
  auto text = [&](const char* key, std::string fallback) {
    try {
      const auto v = store.Value("", key);
      return v ? *v : fallback;
    } catch (const Error& e) {
      Report(report, static_cast<ErrorNumber>(e.Number()), Where(store, key) + " cannot be read");
      return fallback;
    }
  };
  auto number = [&](const char* key) {
    const std::string value = text(key, "0");
    try {
      return ToWholeNumber(value);
    } catch (const Error& e) {
      Report(report, static_cast<ErrorNumber>(e.Number()),
             Where(store, key) + Meaning(e, "is not a number") + "; that listener is not opened");
      return 0;
    }
  };
  // Read before any port below, because OpensOn asks TelnetEnabled whether the telnet port is
  // occupied.
  const std::string enabled = text("TelnetEnabled", "True");
  try {
    TelnetEnabled = ToBoolean(enabled);
  } catch (const Error& e) {
    TelnetEnabled = true;
    Report(report, static_cast<ErrorNumber>(e.Number()),
           Where(store, "TelnetEnabled") + Meaning(e, "is neither True, False nor a number") +
               "; the telnet listeners are opened");
  }
  // A port outside 0..65535, or one an earlier listener takes, leaves that listener closed.
  auto port = [&](const char* key, const char* listener, std::initializer_list<const char*> earlier) {
    const int32_t value = number(key);
    if (value == 0) return 0;
    std::string why;
    if (value < 0 || value > 65535) why = " is not a TCP port (1 to 65535)";
    // The first reason found is kept, so a port out of range is not compared with the others.
    for (const char* other : earlier)
      if (why.empty() && OpensOn(value, other)) why = " is the " + std::string(other) + " too (" + Origin(other) + ")";
    if (why.empty()) return value;
    Report(report, ErrorNumber::InvalidArgument,
           Where(store, key) + why + ": the " + listener + " listener is not opened");
    return 0;
  };
  // The order matters: the check of SshPort reads the TlsPort member, so that has to be stored
  // first. If both are 992, TLS gets the port and the SSH listener stays closed.
  TlsPort = port("TlsPort", "TLS", {"TelnetPort", "BasePort"});
  TlsCertificate = text("TlsCertificate", "");
  TlsKey = text("TlsKey", "");
  TlsClientCA = text("TlsClientCA", "");
  SshPort = port("SshPort", "SSH", {"TelnetPort", "BasePort", "TlsPort"});
  SshHostKey = text("SshHostKey", XdgPath("XDG_STATE_HOME", ".local/state", "ssh_host_ed25519_key"));
  SshAuthorizedKeys = text("SshAuthorizedKeys", XdgPath("XDG_CONFIG_HOME", ".config", "authorized_keys"));
  WebPort = number("WebPort");
  // Unset web certificate and key fall back to the TLS pair, which must therefore have been read
  // already.
  WebCertificate = text("WebCertificate", TlsCertificate);
  WebKey = text("WebKey", TlsKey);
  WebDevices = text("WebDevices", XdgPath("XDG_CONFIG_HOME", ".config", "web_devices"));
  const std::string handshake = text("HandshakeSeconds", "60");
  try {
    HandshakeSeconds = ToWholeNumber(handshake);
  } catch (const Error& e) {
    // Putting a valid value here also keeps the range check below from telling the same setting a
    // second time.
    HandshakeSeconds = 60;
    Report(report, static_cast<ErrorNumber>(e.Number()),
           Where(store, "HandshakeSeconds") + Meaning(e, "is not a number") + "; 60 s is used");
  }
  if (HandshakeSeconds < 1 || HandshakeSeconds > 3600) {
    HandshakeSeconds = 60;
    Report(report, ErrorNumber::InvalidArgument,
           Where(store, "HandshakeSeconds") + " is not between 1 and 3600; 60 s is used");
  }
}

namespace {

using Step = void (*)(Config&, Reading&);
// The values after HostAllow, in the reading order.
const Step kSteps[] = {
    [](Config& c, Reading& r) { c.TelnetPort = r.Number("TelnetPort", "23"); },
    [](Config& c, Reading& r) { c.BasePort = r.Number("BasePort", "7001"); },
    [](Config& c, Reading& r) { c.Password = r.Text("Password", "*"); },
    [](Config& c, Reading& r) { c.Entry = r.Text("Entry", "."); },
    [](Config& c, Reading& r) { c.UpperCase = r.Boolean("UpperCase", "False"); },
    [](Config& c, Reading& r) { c.LockH = r.Text("LockH", "LOCK-H"); },
    [](Config& c, Reading& r) { c.NoAccess = r.Text("NoAccess", "NO ACCESS ALLOWED"); },
    [](Config& c, Reading& r) { c.SessionInactivityTimeout = r.Number("SessionInactivityTimeout", "30"); },
    [](Config& c, Reading& r) { c.TcpNoDelayEnabled = r.Boolean("TcpNoDelayEnabled", "True"); },
    [](Config& c, Reading& r) { c.TelnetNegotiation = r.Boolean("TelnetNegotiation", "False"); },
    [](Config& c, Reading& r) { c.KeepAliveSeconds = r.Number("KeepAliveSeconds", "60"); },
    [](Config& c, Reading& r) { c.AdminPort = r.Number("AdminPort", "0"); },
    [](Config& c, Reading& r) { c.AdminAddress = r.Text("AdminAddress", "127.0.0.1"); },
    [](Config& c, Reading& r) { c.AdminToken = r.Text("AdminToken", ""); },
    [](Config& c, Reading& r) { c.AdminControl = r.Boolean("AdminControl", "False"); },
    [](Config& c, Reading& r) { c.RestartTerminalMsg = r.Text("RestartTerminalMsg", "RF\xFD" "0"); },
};
// HostAllow is read by its own method, so 17 ordered names need 16 steps. Only the count is
// checked: a new setting must be put at the same place in both tables, or the progress index no
// longer matches what was read.
static_assert(sizeof kSteps / sizeof kSteps[0] == kReadCount - 1);

}  // namespace

// `onEveryValue`: each value on its own, a failure told and the next read.
void Config::ReadValues(const SettingsStore& store, const ProblemSink& report, bool onEveryValue) {
  Reading reader(store, readThrough_, stopLine_, onEveryValue);
  if (!onEveryValue) {
    ReadHostAllow(store, report);
  } else {
    try {
      ReadHostAllow(store, report);
    } catch (const Error& e) {
      Report(report, static_cast<ErrorNumber>(e.Number()), e.Description());
    }
  }
  for (const Step step : kSteps) {
    if (!onEveryValue) {
      // A throw here leaves the method with the progress index on the failed value, so Done is not
      // reached.
      step(*this, reader);
      continue;
    }
    try {
      step(*this, reader);
    } catch (const Error& e) {
      Report(report, static_cast<ErrorNumber>(e.Number()), e.Description());
    }
  }
  reader.Done();
}

void Config::ReadHostAllow(const SettingsStore& store, const ProblemSink& report) {
  std::vector<std::string> unreadable;
  Reading reader(store, readThrough_, stopLine_);
  // The member is assigned only after the text has been read, so a failure leaves the "nobody" set
  // by Initialize in force. Single unreadable items do not throw; they are told and the others
  // still apply.
  HostAllow = quillmark::HostAllow::Parse(reader.Text("HostAllow", ""), unreadable);
  for (const std::string& item : unreadable)
    Report(report, ErrorNumber::InvalidArgument,
           Where(store, "HostAllow") + ": the HostAllow item '" + item +
               "' is neither an IPv4 address nor a CIDR range; it lets no host in");
}

// `onEveryEntry`: an entry that cannot be read is told and the next read.
void Config::LoadMap(const SettingsStore& store, const ProblemSink& report, bool onEveryEntry) {
  SettingsReader reader(store);
  // All 999 names are tried, so gaps in the numbering do no harm, and an empty value counts as no
  // entry.
  for (int n = 1; n <= 999; ++n) {
    const std::string name = "Map" + std::to_string(n);
    const auto source = store.Source("", name);
    std::string value;
    try {
      value = reader.GetValue(name, "");
    } catch (const Error& failure) {
      if (!onEveryEntry) throw;
      Report(report, static_cast<ErrorNumber>(failure.Number()),
             Where(store, name) + Meaning(failure, "cannot be read"));
      continue;
    }
    if (value.empty()) continue;
    const std::string where =
        (source ? "line " + std::to_string(source->line) + ": " : std::string()) + name + " = \"" + value + "\"";
    MapEntry e;
    try {
      e = ParseMapValue(value);
    } catch (const Error& failure) {
      if (onEveryEntry) {
        Report(report, static_cast<ErrorNumber>(failure.Number()), where + ": " + failure.Description());
        continue;
      }
      stopLine_ = source ? source->line : 0;
      std::string later;
      // Lists the entries that will go unread: when Map3 fails and Map5 and Map9 are set, the
      // message ends with "Map5, Map9 are not read".
      for (int m = n + 1; m <= 999; ++m)
        if (store.Source("", "Map" + std::to_string(m))) later += (later.empty() ? "" : ", ") + ("Map" + std::to_string(m));
      throw Error(failure.Number(), where + ": " + failure.Description() +
                                        (later.empty() ? std::string()
                                                       : "; reading stopped there, so " + later + " are not read"));
    }
    e.Key = name;
    e.Line = source ? source->line : 0;
    // Milder than a parse failure: an entry that reads well but breaks a rule is left out, and the
    // loading goes on.
    if (const std::string why = Refusal(e); !why.empty()) {
      Report(report, ErrorNumber::InvalidArgument, where + " is left out: " + why);
      continue;
    }
    Append(std::move(e));
  }
  // Lookup takes the first entry that matches, so one covering every address would hide those
  // behind it. It swaps places with the last entry, which changes the order of the others: A, all,
  // B, C becomes A, C, B, all.
  if (catchAll_ >= 0 && catchAll_ != static_cast<int>(map_.size()) - 1)
    std::swap(map_[catchAll_], map_.back());
}

// Adds one entry outside the settings file. Having no line to go by, it quotes the value, and it
// throws for a refused entry, where LoadMap would only report it.
void Config::AddMapValue(std::string_view value) {
  const std::string where = "Address map entry \"" + std::string(value) + "\"";
  MapEntry e;
  try {
    e = ParseMapValue(value);
  } catch (const Error& failure) {
    throw Error(failure.Number(), where + ": " + failure.Description());
  }
  e.Key = "entry " + std::to_string(map_.size() + 1);
  if (const std::string why = Refusal(e); !why.empty())
    throw Error(ErrorNumber::InvalidArgument, where + " is left out: " + why);
  Append(std::move(e));
}

namespace {

double Address(const std::string& text, const char* which) {
  try {
    return IPAddressToNumber(text);
  } catch (const Error&) {
    throw Error(ErrorNumber::TypeMismatch, std::string("the ") + which + " address is not an IPv4 address");
  }
}

int32_t Count(const std::string& text, const char* which) {
  try {
    return ToWholeNumber(text);
  } catch (const Error& e) {
    // The number of the original error is kept, so callers can still tell an overflow from a
    // mismatch; the text is cut to a clause that they put the entry in front of.
    throw Error(e.Number(), std::string("the ") + which +
                                (e.Number() == static_cast<int>(ErrorNumber::Overflow)
                                     ? " does not fit in a 32-bit whole number"
                                     : " is not a number"));
  }
}

}  // namespace

// Splits at every comma, with no quoting. Seven fields are required and three may be missing;
// anything after the tenth is ignored, so a comma inside the init string has to be written as the
// escape %044.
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
    throw Error(ErrorNumber::InvalidArgument,
                "it has " + std::to_string(fields.size()) + " fields, fewer than seven");
  // Each line adds at most one field and relies on the one before it: seven fields grow to eight,
  // nine and ten, so the indexes up to 9 below are valid.
  if (fields.size() < 8) fields.emplace_back();
  if (fields.size() < 9) fields.emplace_back("False");
  if (fields.size() < 10) fields.emplace_back();

  MapEntry e;
  e.StartAddress = fields[0];
  e.EndAddress = fields[1];
  e.start = Address(e.StartAddress, "first");
  e.end = Address(e.EndAddress, "second");
  e.FirstID = Count(fields[2], "first ID");
  e.LastID = Count(fields[3], "last ID");
  // Only the exact spelling "True" turns this on; "true" or "1" leaves it off, unlike the settings
  // read through ToBoolean.
  e.Persistent = fields[4] == "True";
  e.Rows = Count(fields[5], "row count");
  e.Cols = Count(fields[6], "column count");
  e.KeymapName = fields[7];
  e.NoClipping = fields[8] == "True";
  e.InitString = fields[9];
  // A last ID one below the first is allowed and means an entry without IDs: 10 to 9 passes, 10 to
  // 8 is refused. The 64-bit arithmetic keeps the subtraction from overflowing at the lowest ID.
  if (int64_t{e.LastID} < int64_t{e.FirstID} - 1)
    throw Error(ErrorNumber::InvalidArgument, "its last ID, " + std::to_string(e.LastID) +
                                                  ", is below its first, " + std::to_string(e.FirstID));
  return e;
}

// Terminal IDs are positive (0 is the base station itself), and an entry's
// IDs are bounded so that one line cannot take the memory of the process.
// Two entries sharing an ID would let a terminal of one end the session of
// the other, and a screen beyond 255 rows or columns cannot be drawn.
std::string Config::Refusal(const MapEntry& e) const {
  // Counted in 64 bits because the difference of two 32-bit IDs may not fit in 32. An entry that
  // passes has between 0 and kMaxEntryIds IDs, which Append relies on for its cast.
  const int64_t ids = int64_t{e.LastID} - e.FirstID + 1;
  if (e.FirstID <= 0)
    return "its IDs must be positive, and the first is " + std::to_string(e.FirstID);
  if (ids > kMaxEntryIds)
    return "it would take " + std::to_string(ids) + " IDs, more than " + std::to_string(kMaxEntryIds);
  if (e.Rows < 1 || e.Rows > 255) return "its rows, " + std::to_string(e.Rows) + ", are outside 1..255";
  if (e.Cols < 1 || e.Cols > 255) return "its columns, " + std::to_string(e.Cols) + ", are outside 1..255";
  // An entry without IDs cannot overlap anything.
  if (ids == 0) return {};
  for (const MapEntry& earlier : map_) {
    // Skips earlier entries that are empty or lie wholly below or above this one; the ends are
    // inclusive, so 10-20 and 20-30 do overlap.
    if (earlier.LastID < earlier.FirstID || earlier.LastID < e.FirstID || e.LastID < earlier.FirstID) continue;
    return "its IDs " + std::to_string(e.FirstID) + "-" + std::to_string(e.LastID) + " overlap those of " +
           earlier.Key + " (" + std::to_string(earlier.FirstID) + "-" + std::to_string(earlier.LastID) + ")";
  }
  return {};
}

// The entry must have passed Refusal against the present map. Its free list is numbered from 0, so
// ID FirstID + k is slot k throughout the methods below.
void Config::Append(MapEntry e) {
  const bool catchAll = e.start == 0 && e.end == 4294967295.0;
  e.Free = FreeIds(static_cast<uint32_t>(int64_t{e.LastID} - e.FirstID + 1));
  map_.push_back(std::move(e));
  if (catchAll) catchAll_ = static_cast<int>(map_.size()) - 1;
}

// Returns the ID taken for the address, its negative when the address has a fixed ID that could
// not be taken, or 0 when no entry matches, `keyOnly` claims the fixed ID or a pool has none left.
// `keyOnly` may be empty.
int32_t Config::AllocateTerminalID(std::string_view address, const std::function<bool(int32_t)>& keyOnly) {
  if (map_.empty()) throw Error(ErrorNumber::AbsentKey, "The terminal address map has no entry");
  const double a = IPAddressToNumber(address);
  for (auto& e : map_) {
    if (!(e.start <= a && a <= e.end)) continue;
    if (e.IsPool()) return TakeFromPool(e, keyOnly);
    const double k = a - e.start;
    if (k >= static_cast<double>(e.Free.Count()))
      throw Error(ErrorNumber::AbsentKey, "Subscript out of range: the address lies beyond the entry's last ID");
    const auto offset = static_cast<uint32_t>(k);
    const int32_t id = e.FirstID + static_cast<int32_t>(offset);
    // Asked before Take, so an ID that is turned down here stays as it was.
    if (keyOnly && keyOnly(id)) return 0;
    return e.Free.Take(offset) ? id : -id;
  }
  return 0;
}

// The lowest free ID that is not a key's; the key IDs passed over stay free.
int32_t Config::TakeFromPool(MapEntry& e, const std::function<bool(int32_t)>& keyOnly) {
  // Passed IDs stay taken until the search ends; given back at once, the same lowest ID would come
  // up again without end. With 5, 6 and 7 free and 5 claimed by `keyOnly`, 6 is returned and 5 is
  // free again.
  std::vector<uint32_t> passed;
  int32_t id = 0;
  while (const std::optional<uint32_t> k = e.Free.TakeLowest()) {
    const int32_t candidate = e.FirstID + static_cast<int32_t>(*k);
    if (!keyOnly || !keyOnly(candidate)) {
      id = candidate;
      break;
    }
    passed.push_back(*k);
  }
  for (uint32_t k : passed) e.Free.Give(k);
  return id;
}

// The same lookup as in AllocateTerminalID, but nothing is taken; a pool has no fixed ID for an
// address and gives 0.
int32_t Config::AddressID(std::string_view address) const {
  const double a = IPAddressToNumber(address);
  for (const auto& e : map_) {
    if (!(e.start <= a && a <= e.end)) continue;
    if (e.IsPool()) return 0;
    return e.FirstID + static_cast<int32_t>(a - e.start);
  }
  return 0;
}

// At most one entry can match, since Refusal keeps their IDs apart, and an entry without IDs
// matches none. The pointer goes into the map's vector, so it must not be kept across an Append or
// a Reload.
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

std::vector<int32_t> Config::IdsInUse() const {
  std::vector<int32_t> ids;
  for (const MapEntry& e : map_)
    e.Free.ForEachTaken([&](uint32_t k) { ids.push_back(e.FirstID + static_cast<int32_t>(k)); });
  // The map's order need not follow the IDs, hence the sort.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Config::Reload(Config next) {
  // IDs held by running sessions are marked as taken in the new map, or it could give them out a
  // second time. IDs the new map does not have are passed over; an empty map is skipped because
  // TakeTerminalID throws on one.
  if (!next.map_.empty())
    for (const int32_t id : IdsInUse()) next.TakeTerminalID(id);
  // Open now, on their ports, with their options: changed only by a restart.
  next.BasePort = BasePort;
  next.TelnetPort = TelnetPort;
  next.TelnetEnabled = TelnetEnabled;
  next.TcpNoDelayEnabled = TcpNoDelayEnabled;
  next.KeepAliveSeconds = KeepAliveSeconds;
  next.TlsPort = TlsPort;
  next.SshPort = SshPort;
  next.SshHostKey = SshHostKey;
  next.AdminPort = AdminPort;
  next.AdminAddress = AdminAddress;
  next.AdminToken = AdminToken;
  next.AdminControl = AdminControl;
  next.ConsoleRefused = ConsoleRefused;
  // Read and Origin go on answering from the earlier reading, the one the kept ports came from.
  // What is not listed here, such as Password, HostAllow and the map itself, comes from the new
  // configuration.
  next.readThrough_ = readThrough_;
  next.stopLine_ = stopLine_;
  next.origins_ = std::move(origins_);
  *this = std::move(next);
}

void Config::ReleaseTerminalID(int32_t id) {
  // An ID that no entry holds is ignored, which can happen after a Reload with a smaller map.
  if (MapEntry* e = EntryOf(id)) e->Free.Give(static_cast<uint32_t>(int64_t{id} - e->FirstID));
}

// Takes one particular ID: the result is the ID itself, its negative when the slot cannot be
// taken, or 0 when no entry holds it.
int32_t Config::TakeTerminalID(int32_t id) {
  if (map_.empty()) throw Error(ErrorNumber::AbsentKey, "The terminal address map has no entry");
  MapEntry* e = EntryOf(id);
  if (!e) return 0;
  return e->Free.Take(static_cast<uint32_t>(int64_t{id} - e->FirstID)) ? id : -id;
}

// Takes the lowest free ID from `first` to `last`, both included, across entries, or returns 0.
// For 15 to 40 with entries 30-39 and 10-19, slots 5 to 9 of the second entry are tried before the
// first entry is.
int32_t Config::TakeLowestTerminalID(int32_t first, int32_t last) {
  if (map_.empty()) throw Error(ErrorNumber::AbsentKey, "The terminal address map has no entry");
  // Entries in order of their IDs, so the lowest free ID of the range wins.
  std::vector<MapEntry*> holding;
  for (auto& e : map_)
    if (e.FirstID <= last && first <= e.LastID) holding.push_back(&e);
  std::sort(holding.begin(), holding.end(), [](const MapEntry* a, const MapEntry* b) { return a->FirstID < b->FirstID; });
  for (MapEntry* e : holding) {
    const int32_t from = std::max(first, e->FirstID), to = std::min(last, e->LastID);
    // This also passes over an entry without IDs: for 10 to 9, `from` can be 10 and `to` 9, and
    // EntryOf never answers with such an entry.
    if (EntryOf(from) != e) continue;  // an earlier entry holds these IDs
    const auto k = e->Free.TakeLowestIn(static_cast<uint32_t>(int64_t{from} - e->FirstID),
                                        static_cast<uint32_t>(int64_t{to} - e->FirstID));
    if (k) return e->FirstID + static_cast<int32_t>(*k);
  }
  return 0;
}

bool Config::IsPersistent(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e && e->Persistent;
}

// An ID outside the map still gets usable values: 10 rows here, 26 columns and the VT220 keymap
// below, not persistent and no init string.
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
  // The default is for unknown IDs only; an entry that leaves its keymap field empty returns the
  // empty name.
  return e ? e->KeymapName : "VT220";
}

bool Config::TerminalNoClipping(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  return e && e->NoClipping;
}

std::string Config::TerminalInitString(int32_t id) const {
  const MapEntry* e = EntryOf(id);
  // The entry keeps the escaped text as written in the file, and it is decoded on each call.
  return e ? DecodeEscapes(e->InitString) : std::string();
}

}  // namespace quillmark
