/*
 * Checks the settings without opening a listener and tells the operator what is wrong with them.
 * ReadCheckedSettings refreshes the store, fills a Config from it and gathers the findings of each
 * stage in one problem list, turning a failed refresh or a stopped reading into an entry so that
 * the later checks still run. Those checks need the filled Config, since they compare its ports
 * and quote where each value came from. CheckSettings prints the list to one stream and a summary
 * to the other, and turns the error count into its result.
 */
#include "config/SettingsCheck.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "common/Error.h"
#include "common/RegularFile.h"
#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "config/Config.h"

namespace quillmark {

namespace {

// Returns void like the checks that call it, so they can report and leave in one `return
// AddError(...)`.
void AddError(std::vector<SettingsProblem>& problems, ErrorNumber number, std::string text) {
  problems.push_back({false, static_cast<int>(number), std::move(text)});
}

// The telnet and host listeners the server would find unusable before it
// tries them, in the words of the lines it would write.
void CheckListeners(const Config& config, std::vector<SettingsProblem>& problems) {
  // The loopback listener comes first; nothing is tried after it failed.
  if (config.TelnetEnabled && config.TelnetPort != 0)
    if (const std::string why = config.ListenProblem("TelnetPort", "127.0.0.1"); !why.empty())
      return AddError(problems, ErrorNumber::Overflow, why);
  // Port 0 means no listener is wanted. It has to be skipped here, because ListenProblem treats a
  // port outside 1..65535 as a problem.
  if (config.BasePort != 0)
    if (const std::string why = config.ListenProblem("BasePort", "127.0.0.1"); !why.empty())
      AddError(problems, ErrorNumber::Overflow, why);
}

// An unset key and one the store fails to deliver both come back as empty text, so callers cannot
// tell them apart.
std::string Value(const SettingsStore& store, const char* key) {
  try {
    const auto v = store.Value("", key);
    return v ? *v : std::string();
  } catch (const quillmark::Error&) {
    return {};
  }
}

// Empty when `port` may be listened on; else why not, in the check's words.
std::string PortProblem(const Config& config, int64_t port, std::initializer_list<const char*> others) {
  if (port < 1 || port > 65535) return " is not a TCP port (1 to 65535)";
  // Only the first clash is named, so the order of `others` decides which setting the operator
  // reads about.
  for (const char* other : others)
    if (config.OpensOn(static_cast<int32_t>(port), other))
      return " is the " + std::string(other) + " too (" + config.Origin(other) + ")";
  return {};
}

bool IsAddressAndPort(const std::string& text) {
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:5000"
  // splits into "[::1]" and "5000". Text with nothing before that colon is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string address = text.substr(0, colon);
  // inet_pton does not accept brackets, so "[::1]" becomes "::1". A bare "[]" is left as it is and
  // fails the next test.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The bytes are not used, only
  // whether the text parses; a host name does not.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) != 1 && inet_pton(AF_INET6, address.c_str(), buffer) != 1) return false;
  try {
    const int32_t port = ToWholeNumber(text.substr(colon + 1));
    return port >= 1 && port <= 65535;
  } catch (const quillmark::Error&) {
    return false;
  }
}

// A file the web or standby settings name: a regular file that holds what it should.
void CheckNamedFile(const Config& config, const char* key, const std::string& path, const char* holds,
                    std::string_view mark, size_t least, const char* otherwise, std::vector<SettingsProblem>& problems) {
  std::string content, why;
  if (path.empty()) return AddError(problems, ErrorNumber::InvalidArgument, std::string(key) + " is not set: " + otherwise);
  if (!RegularFile::Read(path, RegularFile::kLimit, content, why))
    return AddError(problems, ErrorNumber::InvalidArgument,
                    "The " + std::string(key) + " file " + path + " cannot be read (" + why + "): " + otherwise + " (" +
                        config.Origin(key) + ")");
  // An empty `mark` turns the text search off and leaves the size as the only test, as for the
  // replication secret. The message names the file but never its content.
  if (content.size() < least || (!mark.empty() && content.find(mark) == std::string::npos))
    AddError(problems, ErrorNumber::InvalidArgument,
             "The " + std::string(key) + " file " + path + " does not hold " + holds + ": " + otherwise + " (" +
                 config.Origin(key) + ")");
}

// The web terminal's and the standby's settings, which their own layers read
// at start-up: looked at here so that a check and a reload see them too.
void CheckWebAndStandby(const SettingsStore& store, const Config& config, std::vector<SettingsProblem>& problems) {
  if (config.WebPort != 0) {
    if (const std::string why = PortProblem(config, config.WebPort, {"TelnetPort", "BasePort", "TlsPort", "SshPort"});
        !why.empty())
      AddError(problems, ErrorNumber::InvalidArgument, config.Origin("WebPort") + why + ": the web listener is not opened");
    // Setting either one makes both required, so a certificate without a key is reported as
    // "WebKey is not set". With neither set there is nothing of the web terminal's own to look at.
    if (!config.WebCertificate.empty() || !config.WebKey.empty()) {
      CheckNamedFile(config, "WebCertificate", config.WebCertificate, "a PEM certificate", "-----BEGIN", 1,
                     "the web listener is not opened", problems);
      CheckNamedFile(config, "WebKey", config.WebKey, "a PEM private key", "PRIVATE KEY-----", 1,
                     "the web listener is not opened", problems);
    }
  }
  // Stays 0 when the text is empty or does not convert, so a bad value gets its one error below
  // and is not tested as a port as well.
  int64_t replication = 0;
  if (const std::string text = Value(store, "ReplicationPort"); !text.empty()) {
    try {
      replication = ToWholeNumber(text);
    } catch (const quillmark::Error&) {
      AddError(problems, ErrorNumber::TypeMismatch,
               config.Origin("ReplicationPort") + " is not a number: no standby can follow this server");
    }
  }
  if (replication != 0)
    if (const std::string why =
            PortProblem(config, replication, {"TelnetPort", "BasePort", "TlsPort", "SshPort", "WebPort"});
        !why.empty())
      AddError(problems, ErrorNumber::InvalidArgument,
               config.Origin("ReplicationPort") + why + ": no standby can follow this server");
  const std::string standbyOf = Value(store, "StandbyOf");
  if (!standbyOf.empty() && !IsAddressAndPort(standbyOf))
    AddError(problems, ErrorNumber::TypeMismatch,
             config.Origin("StandbyOf") + " is not ADDRESS:PORT: this server follows no active");
  // Both sides of a pair need the secret: the one that listens for a standby and the one that
  // follows. A malformed StandbyOf still counts as wanting replication.
  if (replication != 0 || !standbyOf.empty())
    CheckNamedFile(config, "ReplicationSecret", Value(store, "ReplicationSecret"), "a secret of at least 32 bytes", "",
                   32, "the pair does not replicate", problems);
}

std::string Listeners(int32_t port, const std::string& interface) {
  if (port == 0) return "none (0)";
  std::string text = std::to_string(port) + " on 127.0.0.1";
  if (interface != "127.0.0.1") text += " and " + interface;
  return text;
}

void Summary(const SettingsStore& store, bool readable, const Config& config, std::ostream& out) {
  const std::string interface = GetLocalIP();
  out << "Settings file: " << store.Path()
      << (!readable ? " (cannot be read: the defaults are used)"
                    : store.Found() ? " (read)" : " (none: the defaults are used)")
      << "\n";
  out << "Telnet port: " << (config.TelnetEnabled ? Listeners(config.TelnetPort, interface) : "none (TelnetEnabled false)")
      << "\n";
  out << "Base port: " << Listeners(config.BasePort, interface) << "\n";
  // Tested before AdminPort, because a refused console also has port 0 and would otherwise read as
  // not configured. The token is shown only as set or not set, which keeps it out of the output.
  if (config.ConsoleRefused)
    out << "Console: not opened (the settings are refused)\n";
  else if (config.AdminPort == 0)
    out << "Console: none (AdminPort 0)\n";
  else
    out << "Console: " << config.AdminAddress << " port " << config.AdminPort << ", AdminToken "
        << (config.AdminToken.empty() ? "not set" : "set") << "\n";
  out << "TLS port: " << Listeners(config.TlsPort, interface) << "\n";
  out << "SSH port: " << Listeners(config.SshPort, interface) << "\n";
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and the note is not printed.
  if (config.SshPort != 0 && !std::filesystem::exists(std::filesystem::symlink_status(config.SshHostKey)))
    out << "SSH host key: " << config.SshHostKey << " (none: an Ed25519 key is made there at the start)\n";
  if (config.TlsPort != 0 || config.SshPort != 0)
    out << "Handshake limit: " << config.HandshakeSeconds << " s (HandshakeSeconds)\n";
  out << "Map entries: " << config.Map().size() << "\n";
  for (const Config::MapEntry& e : config.Map()) {
    out << "  " << e.Key << ": IDs " << e.FirstID << "-" << e.LastID << ", addresses " << e.StartAddress;
    if (e.EndAddress != e.StartAddress) out << "-" << e.EndAddress;
    out << (e.IsPool() ? ", pool" : ", range") << ", " << e.Rows << " rows x " << e.Cols << " columns, keymap "
        << e.KeymapName << (e.Persistent ? ", persistent" : "") << (e.NoClipping ? ", no clipping" : "") << "\n";
  }
  std::vector<std::string> on, off;
  // Files each name under On or Off. Numeric settings carry their value in the name, so 60
  // keepalive seconds appear under On as "KeepAliveSeconds (60)" and 0 under Off.
  auto flag = [&](bool value, std::string name) { (value ? on : off).push_back(std::move(name)); };
  flag(config.UpperCase, "UpperCase");
  flag(config.TcpNoDelayEnabled, "TcpNoDelayEnabled");
  flag(config.TelnetNegotiation, "TelnetNegotiation");
  flag(config.AdminControl, "AdminControl");
  flag(config.KeepAliveSeconds > 0, "KeepAliveSeconds (" + std::to_string(config.KeepAliveSeconds) + ")");
  flag(config.SessionInactivityTimeout > 0,
       "SessionInactivityTimeout (" + std::to_string(config.SessionInactivityTimeout) + " minutes)");
  // Asked of the store, because Config's HostAllow only answers for a given address and does not
  // tell whether a list was set.
  const auto hostAllow = store.Found() ? store.Value("", "HostAllow") : std::nullopt;
  flag(hostAllow && !hostAllow->empty(), "HostAllow");
  auto list = [&](const char* title, const std::vector<std::string>& names) {
    out << title;
    for (size_t i = 0; i < names.size(); ++i) out << (i ? ", " : " ") << names[i];
    out << "\n";
  };
  list("On:", on);
  list("Off:", off);
}

}  // namespace

size_t CheckedSettings::Errors() const {
  size_t errors = 0;
  for (const SettingsProblem& p : problems) errors += !p.warning;
  return errors;
}

CheckedSettings ReadCheckedSettings(SettingsStore& store, const FileCheck& files) {
  CheckedSettings checked;
  std::vector<SettingsProblem>& problems = checked.problems;
  // A failed refresh is recorded and the run goes on; `readable` then keeps the next test from
  // also calling the named file missing.
  try {
    store.Refresh();
  } catch (const quillmark::Error& e) {
    problems.push_back({false, e.Number(), e.Description()});
    checked.readable = false;
  }
  // A file named on purpose that is not there is a mistake, not an empty store.
  if (const char* named = std::getenv("QUILLMARK_SETTINGS");
      named && *named && checked.readable && !store.Found())
    AddError(problems, ErrorNumber::Settings,
          "The settings file " + store.Path() + " named by QUILLMARK_SETTINGS does not exist");
  // A reference into the result, so whatever Initialize read before it threw is kept for the
  // checks and the summary.
  Config& config = checked.config;
  try {
    config.Initialize(store, [&](const SettingsProblem& p) { problems.push_back(p); });
  } catch (const quillmark::Error& e) {
    // The value that stopped the reading comes before those it left unread.
    auto at = problems.begin();
    while (at != problems.end() && at->text.find("; ignored for now, as the reading stopped") == std::string::npos) ++at;
    // The exception arrives after its followers were reported, so it is placed before the first of
    // them: with an unknown-key warning and two ignored values in the list, it becomes the second
    // entry. The search relies on the exact wording of those messages; if none matches, it goes to
    // the end.
    problems.insert(at, {false, e.Number(), e.Description()});
  }
  CheckListeners(config, problems);
  CheckWebAndStandby(store, config, problems);
  // The caller's own checks are optional and run last, adding to the same list.
  if (files) files(config, [&](const SettingsProblem& p) { problems.push_back(p); });
  return checked;
}

int CheckSettings(SettingsStore& store, std::ostream& out, std::ostream& err, const FileCheck& files) {
  const CheckedSettings checked = ReadCheckedSettings(store, files);
  size_t errors = 0, warnings = 0;
  for (const SettingsProblem& p : checked.problems) {
    err << (p.warning ? "warning: " : "error: ") << p.text << "\n";
    ++(p.warning ? warnings : errors);
  }
  // Flushed before the summary so that the problems come first when both streams end up in the
  // same place.
  err.flush();
  Summary(store, checked.readable, checked.config, out);
  out << "Result: " << errors << (errors == 1 ? " error, " : " errors, ") << warnings
      << (warnings == 1 ? " warning" : " warnings") << "\n";
  // Warnings alone still give 0. The count itself is not returned, as an exit status keeps only
  // its low eight bits on POSIX and 256 errors would look like success.
  return errors ? 1 : 0;
}

}  // namespace quillmark
