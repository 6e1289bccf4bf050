#include "config/SettingsCheck.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "config/Config.h"

namespace quillmark {

namespace {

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
  if (config.BasePort != 0)
    if (const std::string why = config.ListenProblem("BasePort", "127.0.0.1"); !why.empty())
      AddError(problems, ErrorNumber::Overflow, why);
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
  if (config.ConsoleRefused)
    out << "Console: not opened (the settings are refused)\n";
  else if (config.AdminPort == 0)
    out << "Console: none (AdminPort 0)\n";
  else
    out << "Console: " << config.AdminAddress << " port " << config.AdminPort << ", AdminToken "
        << (config.AdminToken.empty() ? "not set" : "set") << "\n";
  out << "TLS port: " << Listeners(config.TlsPort, interface) << "\n";
  out << "SSH port: " << Listeners(config.SshPort, interface) << "\n";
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
  auto flag = [&](bool value, std::string name) { (value ? on : off).push_back(std::move(name)); };
  flag(config.UpperCase, "UpperCase");
  flag(config.TcpNoDelayEnabled, "TcpNoDelayEnabled");
  flag(config.TelnetNegotiation, "TelnetNegotiation");
  flag(config.AdminControl, "AdminControl");
  flag(config.KeepAliveSeconds > 0, "KeepAliveSeconds (" + std::to_string(config.KeepAliveSeconds) + ")");
  flag(config.SessionInactivityTimeout > 0,
       "SessionInactivityTimeout (" + std::to_string(config.SessionInactivityTimeout) + " minutes)");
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
  Config& config = checked.config;
  try {
    config.Initialize(store, [&](const SettingsProblem& p) { problems.push_back(p); });
  } catch (const quillmark::Error& e) {
    // The value that stopped the reading comes before those it left unread.
    auto at = problems.begin();
    while (at != problems.end() && at->text.find("; ignored for now, as the reading stopped") == std::string::npos) ++at;
    problems.insert(at, {false, e.Number(), e.Description()});
  }
  CheckListeners(config, problems);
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
  err.flush();
  Summary(store, checked.readable, checked.config, out);
  out << "Result: " << errors << (errors == 1 ? " error, " : " errors, ") << warnings
      << (warnings == 1 ? " warning" : " warnings") << "\n";
  return errors ? 1 : 0;
}

}  // namespace quillmark
