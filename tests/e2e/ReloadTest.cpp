// SIGHUP reads the settings again while telnet, TLS and SSH terminals stay
// connected and typing: a new map entry, device key and certificate reach
// what comes next; a file with an error changes nothing at all.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "e2e/Harness.h"
#include "e2e/SecureTerminals.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

const std::string kForm = "Hd0f0005User:i106C@4f2204PIN:i326K@6";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  std::ofstream(temp, std::ios::binary) << text;
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
}

std::string PeerSubject(const TlsTerminal& t) {
  return static_cast<const quillmark::testing::TlsClient&>(t.Link()).PeerSubject();
}

// Two device keys and a certificate that the tests renew in place.
struct Material {
  quillmark::testing::TempDir dir;
  std::string Path(const std::string& name) const { return dir.File(name); }
  Material() {
    for (const char* key : {"device70", "device80"})
      EXPECT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -C " + std::string(key) + " -f " + Path(key)));
  }
  // The server's certificate and key at the same paths, with `name` as its subject.
  void Certificate(const std::string& name) const {
    EXPECT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" +
                      name + " -keyout " + Path("server.key.new") + " -out " + Path("server.crt.new") + " && mv " +
                      Path("server.key.new") + " " + Path("server.key") + " && mv " + Path("server.crt.new") + " " +
                      Path("server.crt")));
  }
  std::string KeyLine(const std::string& key, int id) const {
    return "terminal-ids=\"" + std::to_string(id) + "\" " + ReadAll(Path(key + ".pub"));
  }
};

const std::string kMap = R"(Map1 = "127.0.0.40,127.0.0.49,40,49,False,16,40,VT220"
Map2 = "127.0.0.50,127.0.0.50,50,52,False,16,40,VT220"
Map3 = "127.0.0.60,127.0.0.60,60,60,False,16,40,VT220"
Map4 = "127.0.0.70,127.0.0.79,70,79,False,16,40,VT220"
)";

class Reload : public ::testing::Test {
 protected:
  Reload() {
    keys.Certificate("quillmark-old");
    WriteAll(keys.Path("authorized_keys"), keys.KeyLine("device70", 70));
    settings = SettingsText(kMap);
    server = std::make_unique<Server>(settings);
  }
  void SetUp() override {
    ASSERT_TRUE(server->StartReady());
    ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
    ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
    host = server->ReadyHost();
  }
  void TearDown() override { EXPECT_EQ(server->Stop(), 0); }

  std::string SettingsText(const std::string& map, const std::string& more = "") const {
    return Settings(map) + "TlsPort = " + std::to_string(ports.tls) + "\nTlsCertificate = \"" +
           keys.Path("server.crt") + "\"\nTlsKey = \"" + keys.Path("server.key") + "\"\nSshPort = " +
           std::to_string(ports.ssh) + "\nSshHostKey = \"" + keys.Path("ssh_host_ed25519_key") +
           "\"\nSshAuthorizedKeys = \"" + keys.Path("authorized_keys") + "\"\n" + more;
  }
  // The settings file as the server's own: the harness's ports filled in.
  void Rewrite(std::string text) {
    for (const auto& [mark, port] : {std::pair{"@TELNET@", server->TelnetPort()}, {"@BASE@", server->BasePort()}})
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, std::string(mark).size(), std::to_string(port));
    WriteAll(server->SettingsPath(), text);
  }
  // SIGHUP, and the reload's `count`-th line that holds `text`.
  bool Hangup(const std::string& text, size_t count = 1) {
    ::kill(server->Pid(), SIGHUP);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      if (Count(server->Trace(), text) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The host's form, keys typed into its field that has the focus and
  // Enter: the session answers its host with them.
  void Answers(LinkTerminal& t, int id, const std::string& keys) {
    host.SendFrame(id, kForm);
    ASSERT_TRUE(t.WaitFor([](const auto& s) {
      return s.Text(1, 1, 6) == "User: " && s.RowText(16).find("LOCK-H") == std::string::npos;
    }));
    t.Type(keys + "\r");
    const std::vector<std::string> frames = host.Frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].rfind(std::to_string(id) + "RF", 0), 0u) << frames[0];
    EXPECT_NE(frames[0].find(keys), std::string::npos) << frames[0];
  }

  struct Ports {
    int tls = FreePort(), ssh = FreePort();
  } ports;
  Material keys;
  std::string settings;
  std::unique_ptr<Server> server;
  HostClient host;
};

TEST_F(Reload, ANewEntryKeyAndCertificateReachNewLinksAndNobodyIsDropped) {
  TerminalClient telnet(server->TelnetPort(), "127.0.0.41");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});
  TlsTerminal tls(ports.tls, "127.0.0.42");
  ASSERT_TRUE(tls.Open()) << tls.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"42I"});
  EXPECT_EQ(PeerSubject(tls), "/CN=quillmark-old");
  SshTerminal ssh(ports.ssh, "127.0.0.91", keys.Path("device70"));
  ASSERT_TRUE(ssh.Open()) << ssh.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  TerminalClient pooled(server->TelnetPort(), "127.0.0.50");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"50I"});
  TerminalClient leaving(server->TelnetPort(), "127.0.0.60");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60I"});
  for (auto [t, id] : {std::pair<LinkTerminal*, int>{&telnet, 41}, {&tls, 42}, {&ssh, 70}, {&leaving, 60}}) {
    ASSERT_TRUE(t->WaitForText(16, 1, "LOCK-H"));
    Answers(*t, id, "ab");
  }
  // Read only at a reload: the new key is a stranger until then.
  WriteAll(keys.Path("authorized_keys"), keys.KeyLine("device70", 70) + keys.KeyLine("device80", 80));
  {
    SshTerminal early(ports.ssh, "127.0.0.92", keys.Path("device80"));
    EXPECT_FALSE(early.Open());
  }

  // Map3 is gone, Map5 is new; a certificate renewed in place; a new message; a host list.
  keys.Certificate("quillmark-renewed");
  std::string map = kMap;
  map.erase(map.find("Map3"), map.find("Map4") - map.find("Map3"));
  map += "Map5 = \"127.0.0.80,127.0.0.89,80,89,False,16,40,VT220\"\n";
  Rewrite(SettingsText(map, "NoAccess = \"GO AWAY\"\nHostAllow = \"127.0.0.1\"\n"));
  const std::string reloaded = "\tReload\tSettings reloaded from " + server->SettingsPath() + ": ";
  ASSERT_TRUE(Hangup(reloaded));
  EXPECT_TRUE(server->WaitForTrace(reloaded +
                                   "Map3 removed, HostAllow added, Map5 added, NoAccess added; TLS certificate, key read again; "
                                   "SshAuthorizedKeys " + keys.Path("authorized_keys") + " read again: 2 keys."));

  // Everyone stays and answers, the terminal whose entry is gone too.
  for (auto [t, id] : {std::pair<LinkTerminal*, int>{&telnet, 41}, {&tls, 42}, {&ssh, 70}, {&leaving, 60}}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(t->Link().Closed());
    Answers(*t, id, "cd");
  }
  // The new entry, the new key's ID, the new certificate; the pool's ID in use stays in use.
  TerminalClient added(server->TelnetPort(), "127.0.0.81");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"81I"});
  SshTerminal device(ports.ssh, "127.0.0.92", keys.Path("device80"));
  ASSERT_TRUE(device.Open()) << device.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"80I"});
  TlsTerminal renewed(ports.tls, "127.0.0.43");
  ASSERT_TRUE(renewed.Open()) << renewed.Failure();
  EXPECT_EQ(PeerSubject(renewed), "/CN=quillmark-renewed");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"43I"});
  TerminalClient pooledToo(server->TelnetPort(), "127.0.0.50");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"51I"});
  Answers(pooled, 50, "ef");
  // The link that started with the old certificate goes on with it.
  Answers(tls, 42, "gh");

  // Only the listed host comes in now; the one connected was listed.
  HostClient outside = server->ConnectHost("127.0.0.3");
  EXPECT_TRUE(outside.ClosedWithin(3000ms));
  EXPECT_TRUE(server->WaitForTrace("Connection from 127.0.0.3 refused: the address is not in HostAllow."));

  // Map3's address now has no entry: the new message. Its old session ends as usual.
  TerminalClient refused(server->TelnetPort(), "127.0.0.60");
  EXPECT_TRUE(refused.WaitForText(1, 1, "GO AWAY"));
  leaving.connection.Close();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60A"});
}

TEST_F(Reload, AFileWithAnErrorChangesNothing) {
  TerminalClient telnet(server->TelnetPort(), "127.0.0.41");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});
  TlsTerminal tls(ports.tls, "127.0.0.42");
  ASSERT_TRUE(tls.Open()) << tls.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"42I"});
  ASSERT_TRUE(telnet.WaitForText(16, 1, "LOCK-H"));
  ASSERT_TRUE(tls.WaitForText(16, 1, "LOCK-H"));

  keys.Certificate("quillmark-renewed");
  const std::string more = "Map5 = \"127.0.0.80,127.0.0.89,80,89,False,16,40,VT220\"\nNoAccess = \"GO AWAY\"\n";
  const std::string path = server->SettingsPath();
  const struct {
    std::string text, problem;
  } broken[] = {
      {SettingsText(kMap, more + "Map6 = \"127.0.0.90"), "error: The settings file " + path + " is not valid TOML: "},
      {SettingsText(kMap, more + "Map6 = \"127.0.0.90,127.0.0.99,45,50,False,16,40,VT220\"\n"),
       "error: line 16: Map6 = \"127.0.0.90,127.0.0.99,45,50,False,16,40,VT220\" is left out: its IDs 45-50 overlap "
       "those of Map1 (40-49)"},
      {std::string(SettingsText(kMap, more)).replace(SettingsText(kMap, more).find("server.key"), 10, "gone.key"),
       "error: The TlsKey file " + keys.Path("gone.key") + " cannot be read ("},
  };
  size_t refusals = 0;
  for (const auto& b : broken) {
    SCOPED_TRACE(b.problem);
    Rewrite(b.text);
    ASSERT_TRUE(Hangup("\tE\tServer\tReload\t", ++refusals));
    const std::string trace = server->Trace();
    const std::string line = trace.substr(trace.rfind("\tE\tServer\tReload\t"));
    EXPECT_NE(line.find("The settings reload from " + path + " is refused (1 error), the running settings stay: " +
                        b.problem),
              std::string::npos)
        << line.substr(0, line.find('\n'));
    // The journal hears it too.
    EXPECT_NE(server->Stderr().find(b.problem), std::string::npos);
  }
  EXPECT_EQ(Count(server->Trace(), "Settings reloaded from"), 0u);

  // The old map and message, the old certificate; both sessions as they were.
  TerminalClient stranger(server->TelnetPort(), "127.0.0.81");
  EXPECT_TRUE(stranger.WaitForText(1, 1, "NO ACCESS ALLOWED"));
  TlsTerminal again(ports.tls, "127.0.0.43");
  ASSERT_TRUE(again.Open()) << again.Failure();
  EXPECT_EQ(PeerSubject(again), "/CN=quillmark-old");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"43I"});
  Answers(telnet, 41, "ab");
  Answers(tls, 42, "cd");

  // Mended, it reloads.
  Rewrite(SettingsText(kMap, more));
  ASSERT_TRUE(Hangup("\tReload\tSettings reloaded from "));
  TerminalClient added(server->TelnetPort(), "127.0.0.81");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"81I"});
}

// The successor of a live upgrade reads the same file: the session whose
// entry a reload took away is handed over and runs on there too.
TEST_F(Reload, ASessionWhoseEntryIsGoneIsHandedOverByALiveUpgrade) {
  TerminalClient leaving(server->TelnetPort(), "127.0.0.60");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60I"});
  ASSERT_TRUE(leaving.WaitForText(16, 1, "LOCK-H"));
  std::string map = kMap;
  map.erase(map.find("Map3"), map.find("Map4") - map.find("Map3"));
  Rewrite(SettingsText(map));
  ASSERT_TRUE(Hangup("\tReload\tSettings reloaded from " + server->SettingsPath() + ": Map3 removed"));

  const pid_t predecessor = server->Pid();
  ::kill(predecessor, SIGUSR2);
  ASSERT_TRUE(server->WaitForTrace("Upgraded from PID " + std::to_string(predecessor) + ": 1 sessions"))
      << server->Trace().substr(server->Trace().rfind("Reload"));
  std::smatch m;
  const std::string trace = server->Trace();
  ASSERT_TRUE(std::regex_search(trace, m, std::regex("Upgrade to PID ([0-9]+) started\\.")));
  EXPECT_EQ(server->HandedTo(static_cast<pid_t>(std::stoi(m[1]))), 0);
  Answers(leaving, 60, "ab");
  TerminalClient refused(server->TelnetPort(), "127.0.0.60");
  EXPECT_TRUE(refused.WaitForText(1, 1, "NO ACCESS ALLOWED"));
  leaving.connection.Close();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60A"});
}

TEST_F(Reload, APortOrConsoleChangeWaitsForARestart) {
  const int moved = FreePort();
  std::string text = SettingsText(kMap, "AdminPort = " + std::to_string(FreePort()) + "\n");
  text.replace(text.find("TlsPort = " + std::to_string(ports.tls)), ("TlsPort = " + std::to_string(ports.tls)).size(),
               "TlsPort = " + std::to_string(moved));
  Rewrite(text);
  ASSERT_TRUE(Hangup("\tReload\tSettings reloaded from "));
  EXPECT_TRUE(server->WaitForTrace("\tReload\tTlsPort, AdminPort have changed in " + server->SettingsPath() +
                                   ": the running values stay until a restart or a live upgrade."));
  TlsTerminal tls(ports.tls, "127.0.0.42");
  EXPECT_TRUE(tls.Open()) << tls.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"42I"});
  EXPECT_FALSE(WaitForPort(moved, 300ms));
  // Said again at the next reload, as the running value still differs.
  ASSERT_TRUE(Hangup("TlsPort, AdminPort have changed", 2));
}

}  // namespace
}  // namespace e2e
