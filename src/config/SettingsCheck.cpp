#include "config/SettingsCheck.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "config/Config.h"

namespace quillmark {

namespace {

bool IsLoopbackAddress(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

void Error(std::vector<SettingsProblem>& problems, ErrorNumber number, std::string text) {
  problems.push_back({false, static_cast<int>(number), std::move(text)});
}

// The listeners the server would find unusable before it tries them, in
// the words of the lines it would write.
void CheckListeners(const Config& config, std::vector<SettingsProblem>& problems) {
  auto port = [&](int32_t value) {
    // The loopback listener comes first; the others are not tried after it failed.
    if (value < 0 || value > 65535)
      Error(problems, ErrorNumber::Overflow,
            "Cannot listen on 127.0.0.1 port " + std::to_string(value) + ": the port is not between 1 and 65535");
  };
  port(config.TelnetPort);
  if (config.TelnetPort >= 0 && config.TelnetPort <= 65535) port(config.BasePort);
  if (config.AdminPort == 0) return;
  if (config.AdminPort < 0 || config.AdminPort > 65535)
    return Error(problems, ErrorNumber::InvalidArgument,
                 "The console is not opened: AdminPort " + std::to_string(config.AdminPort) + " is not a TCP port");
  if (!IsLoopbackAddress(config.AdminAddress) && config.AdminToken.empty())
    Error(problems, ErrorNumber::InvalidArgument,
          "The console is not opened: AdminAddress " + config.AdminAddress +
              " is not a loopback address and no AdminToken is set");
}

// The files the TLS and SSH listeners would find unreadable, in the words
// of the server's lines.
void CheckSecureLinks(const Config& config, std::vector<SettingsProblem>& problems) {
  auto unreadable = [](const std::string& path) -> std::string {
    std::ifstream probe(path);
    return probe ? std::string() : std::strerror(errno);
  };
  // The first problem keeps the TLS listener closed; the server names that one.
  if (config.TlsPort != 0) {
    for (const auto& [key, path] : {std::pair<std::string, std::string>{"TlsCertificate", config.TlsCertificate},
                                   {"TlsKey", config.TlsKey}, {"TlsClientCA", config.TlsClientCA}}) {
      if (path.empty()) {
        if (key == "TlsClientCA") continue;
        Error(problems, ErrorNumber::InvalidArgument, key + " is not set: the TLS listener is not opened");
        break;
      }
      if (const std::string why = unreadable(path); !why.empty()) {
        Error(problems, ErrorNumber::InvalidArgument,
              "The " + key + " file " + path + " cannot be read (" + why + "): the TLS listener is not opened");
        break;
      }
    }
  }
  if (config.SshPort == 0) return;
  if (const std::string why = unreadable(config.SshAuthorizedKeys); !why.empty())
    return Error(problems, ErrorNumber::InvalidArgument,
                 "The SSH key file " + config.SshAuthorizedKeys + " cannot be read: " + why);
  // A host key that is missing is made at the start; one that is there must be readable.
  if (std::filesystem::exists(config.SshHostKey))
    if (const std::string why = unreadable(config.SshHostKey); !why.empty())
      Error(problems, ErrorNumber::InvalidArgument, "The SSH host key " + config.SshHostKey + " cannot be read: " + why);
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
  if (config.AdminPort == 0)
    out << "Console: none (AdminPort 0)\n";
  else
    out << "Console: " << config.AdminAddress << " port " << config.AdminPort << ", AdminToken "
        << (config.AdminToken.empty() ? "not set" : "set") << "\n";
  out << "TLS port: " << Listeners(config.TlsPort, interface) << "\n";
  out << "SSH port: " << Listeners(config.SshPort, interface) << "\n";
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

int CheckSettings(SettingsStore& store, std::ostream& out) {
  std::vector<SettingsProblem> problems;
  bool readable = true;
  try {
    store.Refresh();
  } catch (const quillmark::Error& e) {
    problems.push_back({false, e.Number(), e.Description()});
    readable = false;
  }
  Config config;
  try {
    config.Initialize(store, [&](const SettingsProblem& p) { problems.push_back(p); });
  } catch (const quillmark::Error& e) {
    problems.push_back({false, e.Number(), e.Description()});
  }
  CheckListeners(config, problems);
  CheckSecureLinks(config, problems);
  size_t errors = 0, warnings = 0;
  for (const SettingsProblem& p : problems) {
    out << (p.warning ? "warning: " : "error: ") << p.text << "\n";
    ++(p.warning ? warnings : errors);
  }
  Summary(store, readable, config, out);
  out << "Result: " << errors << (errors == 1 ? " error, " : " errors, ") << warnings
      << (warnings == 1 ? " warning" : " warnings") << "\n";
  return errors ? 1 : 0;
}

}  // namespace quillmark
