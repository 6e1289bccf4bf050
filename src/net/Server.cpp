/*
 * Runs the server from start to shutdown: settings, sessions, host side and terminal listeners.
 * Initialize has to come first, since the later steps use config_ and sessions_; then Listen opens
 * fresh ports or Resume takes over a predecessor's. An accepted telnet link goes through
 * AcceptTelnet to the sessions, which tell the host side of beginnings and ends through the
 * callbacks set in NewBase. Reload compares the settings file with applied_, the texts last put
 * into force, and updates config_ in place because the sessions and secure listeners hold
 * references to it.
 */
#include "net/Server.h"

#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "client/Keymaps.h"
#include "common/InterfaceAddress.h"
#include "common/Metrics.h"
#include "common/Settings.h"
#include "common/Snapshot.h"
#include "common/TraceWords.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "config/SettingsCheck.h"
#include "net/Base.h"
#include "net/SecureFiles.h"
#include "net/Sessions.h"
#include "net/SshListener.h"
#include "net/TlsListener.h"

namespace quillmark {

namespace {
const ListenerPair::Wording kListening{"Listening on local port ", "Listening on Interface ", true};

using SettingsTexts = std::map<std::string, std::string>;

// Every setting of the file as text, by key: "Map3",
// "Connection.RestartTerminalMsg", "QuillmarkKeymaps.HANDHELD" (a keymap's
// values together).
SettingsTexts TextsOf(const SettingsStore& store) {
  SettingsTexts texts;
  // A missing value becomes an empty text and an unreadable one a fixed word, so one bad setting
  // does not end the walk.
  auto value = [](auto&& read) -> std::string {
    try {
      const std::optional<std::string> v = read();
      return v ? *v : std::string();
    } catch (const Error&) {
      return "(unreadable)";
    }
  };
  const std::string keymaps(Keymaps::kSection);
  for (const auto& entry : store.Keys("")) {
    // Named, not bound: clang's lambdas cannot capture a structured binding.
    const std::string& key = entry.first;
    if (key == "Connection") {
      for (const auto& setting : store.Keys(key)) {
        const std::string& name = setting.first;
        texts[key + "." + name] = value([&] { return store.Value(key, name); });
      }
    } else if (key == keymaps) {
      for (const std::string& sub : store.SubSections(keymaps)) {
        std::string all;
        for (int i = 0; i < Keymap::kKeyCount; ++i)
          all += value([&] { return store.Value(keymaps, sub, Keymaps::StoredNames()[i].name); }) + "\n";
        texts[keymaps + "." + sub] = all;
      }
    } else {
      texts[key] = value([&] { return store.Value("", key); });
    }
  }
  return texts;
}

// What the listeners and the console opened with: a reload leaves them.
const char* const kRestartOnly[] = {"TelnetPort", "BasePort",     "TelnetEnabled", "TcpNoDelayEnabled",
                                    "KeepAliveSeconds", "TlsPort", "SshPort",      "SshHostKey",
                                    "AdminPort",  "AdminAddress", "AdminToken",    "AdminControl"};

bool RestartOnly(const std::string& key) {
  for (const char* k : kRestartOnly)
    if (key == k) return true;
  return false;
}

// The separator is added only after existing text: "TlsPort" and "SshPort" with ", " give
// "TlsPort, SshPort", and an empty list gives "".
std::string Joined(const std::vector<std::string>& parts, const char* between) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : between) + part;
  return text;
}

}  // namespace

// Only the reference is kept: the store has to outlive the server, and nothing is read before
// Initialize.
Server::Server(SettingsStore& settings) : settings_(settings) {}

Server::~Server() = default;

void Server::Initialize(ProcessTrace* processTrace) {
  processTrace_ = processTrace;
  trace_ = processTrace->CreateObjectTrace("Quillmark", "Server");
  error_ = trace_.ErrorObject();
  config_ = std::make_unique<quillmark::Config>();
  // A file that cannot be read is reported; the defaults then stand.
  const bool read = Trap(error_, "Initialize", Code::Own, Pass::Off, [&] {
    trace_.WriteTrace(1, "Initialize", "Telnet server is initializing ...");
    settings_.Refresh();
    return true;
  });
  if (!read)
    trace_.WriteTrace(1, "Initialize", "The settings file ", settings_.Path(),
                      " could not be read: the defaults are used.");
  else if (settings_.Found())
    trace_.WriteTrace(1, "Initialize", "Settings read from ", settings_.Path(), ".");
  else
    trace_.WriteTrace(1, "Initialize", "There is no settings file at ", settings_.Path(),
                      ": the defaults are used.");
  const ProblemSink report = [this](const SettingsProblem& problem) {
    if (problem.warning) return trace_.WriteTrace(1, "Initialize", "Warning: ", problem.text);
    error_.Capture(Error(problem.number, problem.text));
    error_.Report(false, 1, problem.number, "Initialize");
  };
  Trap(error_, "Initialize", Code::Own, Pass::Off, [&] { config_->Initialize(settings_, report); });
  sessions_ = std::make_unique<quillmark::Sessions>(processTrace_, trace_, *config_, settings_);
  Ignore([&] { applied_ = TextsOf(settings_); });
}

void Server::Reload() {
  if (!config_ || !sessions_) return;
  const std::string& path = settings_.Path();
  // A store of its own: a refused reload leaves the running one untouched.
  SettingsStore store(path);
  // Filled by the callback during the check, from the new settings and with the same problem sink,
  // so the files are read before anything running is touched.
  SecureFilesRead files;
  CheckedSettings checked =
      ReadCheckedSettings(store, [&](const quillmark::Config& config, const ProblemSink& report) {
        files = ReadSecureFiles(config, report);
      });
  if (const size_t errors = checked.Errors()) {
    std::vector<std::string> said;
    int number = static_cast<int>(ErrorNumber::Settings);
    // Warnings are left out of the refusal, and the first error lends its number to the single
    // report. Two errors give "(2 errors)" with both texts joined by " | ".
    for (const SettingsProblem& p : checked.problems) {
      if (p.warning) continue;
      if (said.empty()) number = p.number;
      said.push_back("error: " + p.text);
    }
    error_.Capture(Error(number, "The settings reload from " + path + " is refused (" + std::to_string(errors) +
                                     (errors == 1 ? " error" : " errors") + "), the running settings stay: " +
                                     Joined(said, " | ")));
    error_.Report(false, 1, number, "Reload");
    return;
  }
  for (const SettingsProblem& p : checked.problems) trace_.WriteTrace(1, "Reload", "Warning: ", p.text);

  SettingsTexts texts;
  Ignore([&] { texts = TextsOf(store); });
  std::vector<std::string> changed, waiting;
  auto compare = [&](const std::string& key) {
    const auto before = applied_.find(key), after = texts.find(key);
    const bool was = before != applied_.end(), is = after != texts.end();
    if (was && is && before->second == after->second) return;
    // If TelnetPort was applied as 23 and the file now says 2323, the key goes to waiting and
    // texts is set back to 23, so applied_ still describes the port in use.
    if (RestartOnly(key)) {
      waiting.push_back(key);
      // Still running as before: the next reload says so again.
      if (was)
        texts[key] = before->second;
      else
        texts.erase(key);
      return;
    }
    changed.push_back(key + (!was ? " added" : !is ? " removed" : " changed"));
  };
  // The keys are copied first because compare inserts into and erases from texts. The second loop
  // adds just the new ones, so no key is compared twice.
  std::vector<std::string> keys;
  for (const auto& [key, text] : applied_) keys.push_back(key);
  for (const auto& [key, text] : texts)
    if (!applied_.count(key)) keys.push_back(key);
  for (const std::string& key : keys) compare(key);

  // Copied before config_->Reload overwrites them; settings whose files are not put to use below
  // get these values back.
  const std::array<std::string, 4> running{config_->TlsCertificate, config_->TlsKey, config_->TlsClientCA,
                                           config_->SshAuthorizedKeys};
  config_->Reload(std::move(checked.config));
  std::vector<std::string> again;
  // Takes both an open listener and newly read files; otherwise certificate, key and CA go back
  // together, never singly.
  if (tls_ && files.tls) {
    tls_->Context(std::move(files.tls));
    again.push_back("TLS certificate, key" + std::string(config_->TlsClientCA.empty() ? "" : " and CA") +
                    " read again");
  } else {
    // The context that runs is the one its files belong to.
    config_->TlsCertificate = running[0];
    config_->TlsKey = running[1];
    config_->TlsClientCA = running[2];
  }
  if (ssh_ && files.keys) {
    // Not moved, unlike the TLS context above, because the message below still asks files.keys for
    // its size.
    ssh_->Keys(files.keys);
    again.push_back("SshAuthorizedKeys " + config_->SshAuthorizedKeys + " read again: " +
                    std::to_string(files.keys->Size()) + (files.keys->Size() == 1 ? " key" : " keys"));
  } else {
    config_->SshAuthorizedKeys = running[3];
  }
  applied_ = std::move(texts);

  if (!waiting.empty())
    trace_.WriteTrace(1, "Reload", Joined(waiting, ", "), waiting.size() == 1 ? " has" : " have",
                      " changed in ", path, ": the running ", waiting.size() == 1 ? "value stays" : "values stay",
                      " until a restart or a live upgrade.");
  for (const auto& [port, open, what] : {std::tuple{config_->TlsPort, tls_ != nullptr, "TLS"},
                                         std::tuple{config_->SshPort, ssh_ != nullptr, "SSH"}})
    if (port != 0 && !open)
      trace_.WriteTrace(1, "Reload", "The ", what,
                        " listener is not open: it opens only at a restart or a live upgrade.");
  trace_.WriteTrace(1, "Reload", "Settings reloaded from ", path, ": ",
                    changed.empty() ? std::string("no setting changed") : Joined(changed, ", "),
                    again.empty() ? "" : "; ", Joined(again, "; "), ".");
}

// Serves both opening and adopting the port. The lambda reads config_ when called, so it sees
// reloaded values.
ListenerPair::Options Server::TelnetOptions() const {
  return {config_->TelnetPort, config_->TcpNoDelayEnabled, config_->KeepAliveSeconds,
          [this](const std::string& address) { return config_->ListenProblem("TelnetPort", address); },
          config_->Origin("TelnetPort")};
}

void Server::AcceptTelnet(Socket::Handle handle) {
  Trap(error_, trace_words::kAccept, Code::Own, Pass::Off, [&] {
    auto socket = std::make_shared<Socket>();
    socket->SetHandle(std::move(handle));
    socket->CountReceived(Counters().bytesFromTerminals);
    // No key chose an ID for this link: with firstId 0, Sessions::Admit also asks namedBy_ whether
    // the ID is named elsewhere.
    sessions_->NewLink(std::move(socket), {Transport::Telnet, "", 0, 0});
  });
}

// A port of 0 (written so, or left so because the reading stopped) opens no
// telnet listener; the host side is still set up.
void Server::Listen() {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    ListenForTerminals();
    NewBase();
    base_->Listen();
  });
  // A host port that failed to open leaves base_ set, so TLS and SSH still start. A telnet failure
  // skips NewBase, and without a host side they do not.
  if (sessions_ && base_) ListenForSecureTerminals();
}

// Each port has its own Trap, so a TLS failure does not keep SSH from opening. `handed` holds the
// TLS pair, then the SSH pair.
void Server::ListenForSecureTerminals(std::array<int, 4> handed) {
  const std::string address = GetLocalIP();
  // A port that cannot be listened on is named with the setting it comes from.
  auto naming = [this](const char* key, const std::function<void()>& listen) {
    try {
      listen();
    } catch (const Error& e) {
      // Only a message starting with these words gets the setting's origin added; other errors,
      // such as an unreadable file, pass through unchanged.
      if (e.Description().rfind("Cannot listen on ", 0) != 0) throw;
      throw Error(e.Number(), e.Description() + " (" + config_->Origin(key) + ")");
    }
  };
  if (config_->TlsPort != 0)
    Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
      auto tls = std::make_unique<TlsListener>(trace_, *config_, *sessions_);
      // The exchange leaves -1 behind as the descriptors go to the listener, so the loop at the
      // end closes just the rest, such as this pair when TlsPort is 0.
      naming("TlsPort", [&] { tls->Listen(address, {std::exchange(handed[0], -1), std::exchange(handed[1], -1)}); });
      // Stored only after Listen has returned, so a non-null tls_ means an opened listener, which
      // Reload relies on.
      tls_ = std::move(tls);
    });
  if (config_->SshPort != 0)
    Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
      auto ssh = std::make_unique<SshListener>(trace_, *config_, *sessions_);
      naming("SshPort", [&] { ssh->Listen(address, {std::exchange(handed[2], -1), std::exchange(handed[3], -1)}); });
      ssh_ = std::move(ssh);
    });
  // A listener the settings no longer want, or that could not be opened.
  for (const int fd : handed)
    if (fd >= 0) ::close(fd);
}

// The host side, told of every session that begins and ends.
void Server::NewBase() {
  base_ = std::make_unique<quillmark::Base>();
  base_->Initialize(processTrace_, trace_, config_.get(), &sessions_->Registry());
  // The callbacks refer to this Base itself, so they have to be detached before base_ is reset, as
  // Terminate does.
  quillmark::Base& base = *base_;
  sessions_->Attach({[&base](int32_t id) { base.TerminalInitialized(id); },
                     [&base](int32_t id) { base.TerminalTerminated(id); }});
}

// Records the failure for ListenerFailed, then rethrows so that the caller's Trap skips the steps
// after it.
void Server::ListenForTerminals() {
  try {
    OpenTelnetListeners();
  } catch (...) {
    listenFailed_ = true;
    throw;
  }
}

// Telnet switched off or a port of 0 returns normally, so listenFailed_ is not set for it.
void Server::OpenTelnetListeners() {
  if (!config_->TelnetEnabled) {
    trace_.WriteTrace(1, "Listen", "TelnetEnabled is false: no telnet listener is opened.");
    return;
  }
  if (config_->TelnetPort == 0) {
    trace_.WriteTrace(1, "Listen", "TelnetPort is 0: no telnet listener is opened.");
    return;
  }
  telnet_.Open(trace_, kListening, GetLocalIP(), TelnetOptions(),
               [this](Socket::Handle handle) { AcceptTelnet(std::move(handle)); });
}

bool Server::ListenerFailed() const {
  // A port left 0 because the reading stopped before it was wanted and not opened.
  const bool unread = config_ && (!config_->Read("TelnetPort") || !config_->Read("BasePort"));
  return listenFailed_ || unread || (base_ && base_->ListenFailed());
}

quillmark::Base& Server::Base() {
  if (!base_) throw Error::AbsentObject("the host side is not running: not started, or shut down");
  return *base_;
}

// The listeners go first so that no new link arrives while hosts and sessions are taken down. The
// null checks allow for a server that never got as far as creating these parts.
void Server::Terminate() {
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Telnet server is terminating ..."); });
  telnet_.Close();
  Ignore([&] {
    if (tls_) tls_->Terminate();
  });
  Ignore([&] {
    if (ssh_) ssh_->Terminate();
  });
  // NotKept has to be asked now: it walks the registry, which sessions_->Terminate clears in the
  // next step.
  Ignore([&] {
    if (base_) base_->Terminate(sessions_->NotKept());
  });
  Ignore([&] {
    if (sessions_) sessions_->Terminate();
  });
  Ignore([&] {
    if (sessions_) sessions_->Attach({});
    base_.reset();
  });
  Ignore([&] { trace_.WriteTrace(1, "Terminate", "Telnet server terminated."); });
}

// Resume reads these values back in exactly this order, so the two methods have to change
// together.
HandOverCount Server::Save(SnapshotWriter& out) {
  telnet_.Save(out);
  // The TLS and SSH listeners hold no library state: they are handed over,
  // each with its port, so a successor whose settings moved it opens anew.
  const ListenerPair none;
  // Port and pair are written even when no listener is open, then with an empty pair, so the
  // layout stays fixed.
  out.Int(config_->TlsPort);
  (tls_ ? tls_->Listeners() : none).Save(out);
  out.Int(config_->SshPort);
  (ssh_ ? ssh_->Listeners() : none).Save(out);
  out.Bool(base_ != nullptr);
  HandOverCount count;
  if (!base_) return count;
  // The hosts are written before the sessions because this step yields hostIndex, by which each
  // session names its hosts.
  const auto hostIndex = base_->Save(out);
  count.hostLinks = base_->HostCount();
  sessions_->Save(out, hostIndex, count);
  return count;
}

HandOverCount Server::Resume(SnapshotReader& in) {
  telnet_.Adopt(ListenerPair::Handed(in), TelnetOptions(),
                [this](Socket::Handle handle) { AcceptTelnet(std::move(handle)); });
  const int64_t tlsPort = in.Int();
  const std::array<int, 2> tls = ListenerPair::Handed(in);
  const int64_t sshPort = in.Int();
  const std::array<int, 2> ssh = ListenerPair::Handed(in);
  std::array<int, 4> secure{tls[0], tls[1], ssh[0], ssh[1]};
  // A saved TlsPort of 992 against 993 in the settings closes slots 0 and 1 and leaves -1 there,
  // so ListenForSecureTerminals opens 993 anew instead of using the old sockets.
  const auto keepIf = [&](bool same, int from) {
    if (same) return;
    for (int i = from; i < from + 2; ++i)
      if (secure[i] >= 0) ::close(std::exchange(secure[i], -1));
  };
  keepIf(tlsPort == config_->TlsPort, 0);
  keepIf(sshPort == config_->SshPort, 2);
  HandOverCount count;
  // Without a host side no secure listener is opened, so the kept descriptors are closed here.
  if (!in.Bool()) {
    for (const int fd : secure)
      if (fd >= 0) ::close(fd);
    return count;
  }
  // The hosts have to be restored before the sessions, which find theirs again through hostAt.
  NewBase();
  const auto hostAt = base_->Restore(in);
  count.hostLinks = base_->HostCount();
  sessions_->Restore(in, hostAt, count);
  // Comes last, so new TLS and SSH links are taken only once the restored sessions hold their IDs.
  ListenForSecureTerminals(secure);
  return count;
}

}  // namespace quillmark
