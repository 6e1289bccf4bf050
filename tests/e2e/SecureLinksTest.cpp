// Terminals over TLS and SSH on the real server: found by address (TLS) or
// by key (SSH), drawn and answered as telnet terminals are, refused with the
// link's own trace lines, shown in the console and the metrics, replayed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"
#include "e2e/SecureTerminals.h"
#include "e2e/ToolProcess.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

const std::string kForm = "Hd0f0005User:i106C@4f2204PIN:i326K@6";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ScreenText(const quillmark::testing::VTermScreen& s) {
  std::string text;
  for (int r = 1; r <= s.Rows(); ++r) text += s.RowText(r) + "\n";
  return text;
}

// Keys and certificates for every test, made once, never kept.
struct Material {
  quillmark::testing::TempDir dir;
  std::string Path(const std::string& name) const { return dir.File(name); }

  Material() {
    const std::string d = dir.Path().string();
    for (const char* key : {"device70", "device60", "shared", "ignored", "stranger"})
      EXPECT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -C " + std::string(key) + " -f " + d + "/" + key));
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    EXPECT_TRUE(Shell("openssl req -x509 " + ec + " -days 1 -subj /CN=quillmark -keyout " + d + "/server.key -out " +
                      d + "/server.crt"));
    EXPECT_TRUE(Shell("openssl req -x509 " + ec + " -days 1 -subj /CN=terminal-ca -keyout " + d + "/ca.key -out " +
                      d + "/ca.crt"));
    EXPECT_TRUE(Shell("openssl req " + ec + " -subj /CN=terminal-43 -keyout " + d + "/client.key -out " + d +
                      "/client.csr"));
    EXPECT_TRUE(Shell("openssl x509 -req -days 1 -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
                      "/ca.key -CAcreateserial -out " + d + "/client.crt"));
    EXPECT_TRUE(Shell("openssl req -x509 " + ec + " -days 1 -subj /CN=unsigned -keyout " + d +
                      "/unsigned.key -out " + d + "/unsigned.crt"));
    const std::string keys = "terminal-ids=\"70\" " + ReadAll(Path("device70.pub")) +
                             "no-port-forwarding,terminal-ids=\"60\" " + ReadAll(Path("device60.pub")) +
                             "# shared by the cloned images\n"
                             "terminal-ids=\"50-52\" " + ReadAll(Path("shared.pub")) +
                             ReadAll(Path("ignored.pub"));
    dir.Write("authorized_keys", keys);
  }
};

Material& Keys() {
  static Material* material = new Material();
  return *material;
}

const std::string kMap = R"(Map1 = "127.0.0.40,127.0.0.49,40,49,False,16,40,VT220"
Map2 = "127.0.0.50,127.0.0.50,50,52,False,16,40,VT220"
Map3 = "127.0.0.60,127.0.0.60,60,60,True,12,30,VT220"
Map4 = "127.0.0.70,127.0.0.79,70,79,False,16,40,VT220"
)";

struct Ports {
  int tls = FreePort(), ssh = FreePort(), admin = FreePort();
};

std::string SecureSettings(const Ports& ports, const std::string& hostKey, const std::string& more = "") {
  Material& k = Keys();
  return Settings(kMap) + "TlsPort = " + std::to_string(ports.tls) + "\nTlsCertificate = \"" +
         k.Path("server.crt") + "\"\nTlsKey = \"" + k.Path("server.key") + "\"\nSshPort = " +
         std::to_string(ports.ssh) + "\nSshHostKey = \"" + hostKey + "\"\nSshAuthorizedKeys = \"" +
         k.Path("authorized_keys") + "\"\nAdminPort = " + std::to_string(ports.admin) + "\n" + more;
}

class SecureLinks : public ::testing::Test {
 protected:
  SecureLinks() : server(SecureSettings(ports, state.File("ssh_host_ed25519_key"))) {}
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
    ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
    ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
    host = server.ReadyHost();
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  std::unique_ptr<SshTerminal> Ssh(const std::string& from, const std::string& key, int rows = 16, int cols = 40) {
    auto t = std::make_unique<SshTerminal>(ports.ssh, from, Keys().Path(key), rows, cols);
    EXPECT_TRUE(t->Open()) << t->Failure();
    return t;
  }
  // The form, keys typed into both fields (the second a password) and Enter.
  void FillTheForm(LinkTerminal& t, int id) {
    ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
    host.SendFrame(id, kForm);
    ASSERT_TRUE(t.WaitForText(1, 1, "User: .."));
    t.Type("ab\tXqWk");
    ASSERT_TRUE(t.WaitForText(3, 7, "****.."));
    EXPECT_EQ(t.screen.Text(1, 7, 4), "ab..");
    t.Type("\r");
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(id) + "RF03=12ab=34XqWk"});
  }

  Ports ports;
  quillmark::testing::TempDir state;
  Server server;
  HostClient host;
};

TEST_F(SecureLinks, ATlsTerminalIsMappedByItsAddressDrawnAndAnswered) {
  TlsTerminal t(ports.tls, "127.0.0.41");
  ASSERT_TRUE(t.Open()) << t.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});
  FillTheForm(t, 41);
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link: tls from 127.0.0.41, TLSv1."));
  EXPECT_TRUE(server.WaitForTrace("TerminalID 41 connected from 127.0.0.41."));
  EXPECT_EQ(server.Trace().find("XqWk"), std::string::npos);
}

TEST_F(SecureLinks, AnSshDeviceKeyGetsItsIdFromAnyAddressWithoutTelnet) {
  auto t = Ssh("127.0.0.91", "device70");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  // No telnet offer, ever, on an SSH link.
  EXPECT_EQ(t->Bytes().find('\xFF'), std::string::npos);
  FillTheForm(*t, 70);
  const std::string fingerprint = PublicKeyFingerprint(Keys().Path("device70.pub"));
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link: ssh from 127.0.0.91, key " + fingerprint + ", user picker"));
  EXPECT_TRUE(server.WaitForTrace("TerminalID 70 connected from 127.0.0.91."));
  // The line without terminal-ids was reported at the start and left out.
  EXPECT_TRUE(server.WaitForTrace("line 5: it has no terminal-ids option: the line is ignored"));
  EXPECT_EQ(server.Trace().find("XqWk"), std::string::npos);
}

TEST_F(SecureLinks, ADeviceKeyResumesItsPersistentSessionFromAnotherAddress) {
  auto first = Ssh("127.0.0.92", "device60", 12, 30);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60I"});
  // Rows and columns are the map entry's: the lock text on row 12.
  ASSERT_TRUE(first->WaitForText(12, 1, "LOCK-H"));
  host.SendFrame(60, "Hd0f0005HELLOf1126AGAIN?");
  ASSERT_TRUE(first->WaitForText(2, 3, "AGAIN?"));
  first.reset();
  ASSERT_TRUE(server.WaitForTrace("TerminalID 60 is persistent: its session stays registered offline."));

  auto second = Ssh("127.0.0.93", "device60", 12, 30);
  EXPECT_TRUE(second->WaitForText(1, 1, "HELLO"));
  EXPECT_TRUE(second->WaitForText(2, 3, "AGAIN?"));
  EXPECT_TRUE(server.WaitForTrace("TerminalID 60 connected from 127.0.0.93."));
  // A new link with the key takes the ID over from the one still open.
  auto third = Ssh("127.0.0.94", "device60", 12, 30);
  EXPECT_TRUE(second->ClosedWithin(3000ms));
  EXPECT_TRUE(third->WaitForText(2, 3, "AGAIN?"));
  EXPECT_TRUE(host.FramesFor(200ms).empty()) << "the kept session was never started again";
}

// The map holds the keys' IDs for their settings, and their addresses too:
// a connection from such an address never reaches the device's session.
TEST_F(SecureLinks, AnIdAKeyNamesIsNeverGivenByAddress) {
  auto device = Ssh("127.0.0.91", "device70");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  ASSERT_TRUE(device->WaitForText(16, 1, "LOCK-H"));
  host.SendFrame(70, "Hd0f0008PIN 4711");
  ASSERT_TRUE(device->WaitForText(1, 1, "PIN 4711"));

  const std::string keyFile = Keys().Path("authorized_keys");
  const struct {
    std::string from, line;
  } refused[] = {
      {"127.0.0.70", "TerminalID 70 is given only to the key of line 1 of " + keyFile},
      {"127.0.0.60", "TerminalID 60 is given only to the key of line 2 of " + keyFile},
      {"127.0.0.50", "every ID of its map entry (127.0.0.50-127.0.0.50, IDs 50-52) is in use"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.from);
    TerminalClient telnet(server.TelnetPort(), r.from);
    ASSERT_TRUE(telnet.WaitForText(1, 1, "NO ACCESS ALLOWED"));
    EXPECT_TRUE(server.WaitForTrace("Unable to map a Terminal ID for this IP Address. " + r.from + ": " + r.line + "."));
    TlsTerminal tls(ports.tls, r.from);
    ASSERT_TRUE(tls.Open()) << tls.Failure();
    EXPECT_TRUE(tls.WaitForText(1, 1, "NO ACCESS ALLOWED"));
  }
  EXPECT_TRUE(host.FramesFor(200ms).empty()) << "no session was started or ended by address";
  EXPECT_FALSE(device->ClosedWithin(200ms));
  EXPECT_EQ(device->screen.Text(1, 1, 8), "PIN 4711");

  // An ID beside them is the address's as before.
  TerminalClient neighbour(server.TelnetPort(), "127.0.0.71");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"71I"});

  // The key itself takes its ID over, and the trace says who took it.
  auto again = Ssh("127.0.0.95", "device70");
  EXPECT_TRUE(device->ClosedWithin(3000ms));
  const std::string fingerprint = PublicKeyFingerprint(Keys().Path("device70.pub"));
  EXPECT_TRUE(server.WaitForTrace("TerminalID 70 is taken over by ssh from 127.0.0.95, " + fingerprint + "."));
  const std::string trace = server.Trace();
  EXPECT_LT(trace.find("TerminalID 70 is taken over by ssh"), trace.rfind("Removing session for TerminalID 70"));
}

TEST_F(SecureLinks, ASharedKeyTakesTheLowestFreeIdsOfItsRange) {
  std::vector<std::unique_ptr<SshTerminal>> terminals;
  for (int id : {50, 51, 52}) {
    terminals.push_back(Ssh("127.0.0.9" + std::to_string(id - 45), "shared"));
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(id) + "I"});
  }
  // The range is full: the NoAccess screen, then the link is closed.
  auto refused = Ssh("127.0.0.98", "shared");
  EXPECT_TRUE(refused->WaitForText(1, 1, "NO ACCESS ALLOWED"));
  EXPECT_TRUE(refused->ClosedWithin(3000ms));
  EXPECT_TRUE(server.WaitForTrace("Unable to map a Terminal ID for this key."));
  // A freed ID is the next one given.
  terminals[1].reset();
  ASSERT_TRUE(server.WaitForTrace("Removing session for TerminalID 51"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"51A"});
  host.FramesFor(200ms);  // the restart message
  auto next = Ssh("127.0.0.99", "shared");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"51I"});
}

TEST_F(SecureLinks, AKeyNotInTheFileIsRefusedWithItsFingerprint) {
  ConsoleClient console(ports.admin);
  // The harness's port probes were failed handshakes too.
  const auto before = console.Metrics();
  const double tlsFailures = before.at("quillmark_terminal_handshake_failures_total{transport=\"tls\"}");
  const double sshFailures = before.at("quillmark_terminal_handshake_failures_total{transport=\"ssh\"}");
  {
    SshTerminal stranger(ports.ssh, "127.0.0.97", Keys().Path("stranger"));
    EXPECT_FALSE(stranger.Open());
  }
  const std::string fingerprint = PublicKeyFingerprint(Keys().Path("stranger.pub"));
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: ssh from 127.0.0.97: "));
  EXPECT_TRUE(server.WaitForTrace("the key " + fingerprint + " is not in " + Keys().Path("authorized_keys")));
  // The key the file ignores is no better.
  {
    SshTerminal ignored(ports.ssh, "127.0.0.96", Keys().Path("ignored"));
    EXPECT_FALSE(ignored.Open());
  }
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: ssh from 127.0.0.96: "));
  EXPECT_TRUE(host.FramesFor(300ms).empty());
  const auto metrics = console.Metrics();
  EXPECT_EQ(metrics.at("quillmark_terminal_handshake_failures_total{transport=\"ssh\"}"), sshFailures + 2);
  EXPECT_EQ(metrics.at("quillmark_terminal_handshake_failures_total{transport=\"tls\"}"), tlsFailures);
}

TEST_F(SecureLinks, TheConsoleAndTheMetricsNameEachLinkAndNoSecret) {
  TlsTerminal tls(ports.tls, "127.0.0.44");
  ASSERT_TRUE(tls.Open()) << tls.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"44I"});
  auto ssh = Ssh("127.0.0.91", "device70");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  TerminalClient telnet(server.TelnetPort(), "127.0.0.45");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"45I"});
  FillTheForm(tls, 44);
  FillTheForm(*ssh, 70);

  ConsoleClient console(ports.admin);
  const HttpAnswer sessions = console.Get("/api/sessions");
  ASSERT_EQ(sessions.status, 200);
  std::map<int64_t, std::pair<std::string, std::string>> links;
  const boost::json::value all = sessions.Json();
  for (const auto& s : all.as_array())
    links[s.at("id").as_int64()] = {std::string(s.at("transport").as_string()),
                                    std::string(s.at("identity").as_string())};
  const std::string fingerprint = PublicKeyFingerprint(Keys().Path("device70.pub"));
  EXPECT_EQ(links[44], (std::pair<std::string, std::string>{"tls", ""}));
  EXPECT_EQ(links[45], (std::pair<std::string, std::string>{"telnet", ""}));
  EXPECT_EQ(links[70], (std::pair<std::string, std::string>{"ssh", fingerprint}));
  const auto metrics = console.Metrics();
  EXPECT_EQ(metrics.at("quillmark_terminal_links{transport=\"telnet\"}"), 1);
  EXPECT_EQ(metrics.at("quillmark_terminal_links{transport=\"tls\"}"), 1);
  EXPECT_EQ(metrics.at("quillmark_terminal_links{transport=\"ssh\"}"), 1);

  ssh.reset();
  ASSERT_TRUE(server.WaitForTrace("Removing session for TerminalID 70"));
  EXPECT_EQ(console.Metrics().at("quillmark_terminal_links{transport=\"ssh\"}"), 0);

  // No private key, no typed password, anywhere the operator looks.
  const std::string everything = server.Trace() + sessions.body + console.Get("/metrics").body +
                                 console.Get("/api/sessions/44/screen").body;
  EXPECT_EQ(everything.find("XqWk"), std::string::npos);
  for (const std::string& file : {state.File("ssh_host_ed25519_key"), Keys().Path("server.key")}) {
    const std::string key = ReadAll(file);
    ASSERT_FALSE(key.empty()) << file;
    std::istringstream lines(key);
    for (std::string line; std::getline(lines, line);)
      if (line.find("-----") == std::string::npos && line.size() > 16) {
        EXPECT_EQ(everything.find(line.substr(0, 16)), std::string::npos) << file;
      }
  }
}

TEST_F(SecureLinks, TlsAndSshSessionsReplayToTheScreensTheTerminalsShowed) {
  TlsTerminal tls(ports.tls, "127.0.0.46");
  ASSERT_TRUE(tls.Open()) << tls.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"46I"});
  auto ssh = Ssh("127.0.0.91", "device70");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  FillTheForm(tls, 46);
  FillTheForm(*ssh, 70);
  host.SendFrame(46, "Hd1f1115TLS 1");
  host.SendFrame(70, "Hd1f1115SSH 1");
  ASSERT_TRUE(tls.WaitForText(2, 2, "TLS 1"));
  ASSERT_TRUE(ssh->WaitForText(2, 2, "SSH 1"));
  tls.Pump(100ms);
  ssh->Pump(100ms);
  ASSERT_EQ(server.Stop(), 0);
  for (const auto& [id, screen] : {std::pair{46, ScreenText(tls.screen)}, std::pair{70, ScreenText(ssh->screen)}}) {
    const ToolResult replay =
        RunTool({QUILLMARK_REPLAY_BINARY, "--terminal", std::to_string(id), server.TracePath()}, "");
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.out, screen) << id;
  }
  ASSERT_TRUE(server.Start());  // TearDown stops it again
  ASSERT_TRUE(WaitForPort(server.BasePort(), 3000ms));
}

// A live upgrade cannot carry a TLS or SSH link (its state is the
// library's): each is closed as a dropped connection is, and the successor
// takes the TLS and SSH listeners over, so the device comes straight back.
TEST_F(SecureLinks, ALiveUpgradeClosesTheSecureLinksAndKeepsTheirListeners) {
  auto device = Ssh("127.0.0.92", "device60", 12, 30);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60I"});
  ASSERT_TRUE(device->WaitForText(12, 1, "LOCK-H"));
  host.SendFrame(60, "Hd0f0005HELLOf1126AGAIN?");
  ASSERT_TRUE(device->WaitForText(2, 3, "AGAIN?"));
  TlsTerminal tls(ports.tls, "127.0.0.41");
  ASSERT_TRUE(tls.Open()) << tls.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});

  const pid_t predecessor = server.Pid();
  ::kill(predecessor, SIGUSR2);
  ASSERT_TRUE(server.WaitForTrace("Upgraded from PID " + std::to_string(predecessor)));
  std::smatch m;
  const std::string trace = server.Trace();
  ASSERT_TRUE(std::regex_search(trace, m, std::regex("Upgrade to PID ([0-9]+) started\\.")));
  EXPECT_EQ(server.HandedTo(static_cast<pid_t>(std::stoi(m[1]))), 0);
  EXPECT_TRUE(server.WaitForTrace("Handed over 2 sessions, 0 terminal links and 1 host links."));

  EXPECT_TRUE(device->ClosedWithin(3000ms));
  EXPECT_TRUE(tls.ClosedWithin(3000ms));
  // The persistent device session stays, offline; the other ends and its
  // host is told, as for any dropped link.
  EXPECT_TRUE(server.WaitForTrace("TerminalID 60 is persistent: its session stays registered offline."));
  const std::vector<std::string> ended = host.Frames(2);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], "41A");

  auto back = Ssh("127.0.0.93", "device60", 12, 30);
  EXPECT_TRUE(back->WaitForText(2, 3, "AGAIN?"));
  TlsTerminal again(ports.tls, "127.0.0.42");
  EXPECT_TRUE(again.Open()) << again.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"42I"});
}

TEST_F(SecureLinks, AStalledHandshakeIsDroppedAfterTenSecondsAndNobodyWaitsForIt) {
  Connection tlsStall(ports.tls, "127.0.0.47");
  Connection sshStall(ports.ssh, "127.0.0.48");
  ASSERT_TRUE(tlsStall.Open());
  ASSERT_TRUE(sshStall.Open());
  // Meanwhile the others are served.
  TlsTerminal t(ports.tls, "127.0.0.49");
  ASSERT_TRUE(t.Open()) << t.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"49I"});
  auto ssh = Ssh("127.0.0.91", "device70");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  EXPECT_TRUE(tlsStall.ClosedWithin(12000ms));
  EXPECT_TRUE(sshStall.ClosedWithin(2000ms));
  EXPECT_TRUE(server.WaitForTrace(
      "\tTerminal link refused: tls from 127.0.0.47: the handshake did not finish within 10 s"));
  EXPECT_TRUE(server.WaitForTrace(
      "\tTerminal link refused: ssh from 127.0.0.48: the handshake did not finish within 10 s"));
}

// With TlsClientCA, only a certificate signed by that CA gets in.
TEST(SecureLinkRefusals, AnUnsignedCertificateNeverReachesTheMap) {
  Ports ports;
  quillmark::testing::TempDir state;
  Server server(SecureSettings(ports, state.File("host_key"), "TlsClientCA = \"" + Keys().Path("ca.crt") + "\"\n"));
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
  HostClient host = server.ReadyHost();
  ConsoleClient console(ports.admin);
  ASSERT_TRUE(WaitForPort(ports.admin, 3000ms));
  const double failures = console.Metrics().at("quillmark_terminal_handshake_failures_total{transport=\"tls\"}");
  {
    TlsTerminal unsigned_(ports.tls, "127.0.0.42", 16, 40, Keys().Path("unsigned.crt"), Keys().Path("unsigned.key"));
    // Under TLS 1.3 the client may finish before the server has looked.
    EXPECT_TRUE(!unsigned_.Open() || unsigned_.ClosedWithin(3000ms));
    EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: tls from 127.0.0.42: "));
    TlsTerminal none(ports.tls, "127.0.0.41");
    EXPECT_TRUE(!none.Open() || none.ClosedWithin(3000ms));
    EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: tls from 127.0.0.41: "));
    EXPECT_TRUE(host.FramesFor(300ms).empty());
  }
  TlsTerminal signed_(ports.tls, "127.0.0.43", 16, 40, Keys().Path("client.crt"), Keys().Path("client.key"));
  ASSERT_TRUE(signed_.Open()) << signed_.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"43I"});
  EXPECT_TRUE(signed_.WaitForText(16, 1, "LOCK-H"));
  EXPECT_TRUE(server.WaitForTrace(", certificate /CN=terminal-43"));
  const HttpAnswer sessions = console.Get("/api/sessions");
  ASSERT_EQ(sessions.status, 200);
  const boost::json::value all = sessions.Json();
  EXPECT_EQ(all.as_array().at(0).at("identity").as_string(), "/CN=terminal-43");
  EXPECT_EQ(console.Metrics().at("quillmark_terminal_handshake_failures_total{transport=\"tls\"}"), failures + 2);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(SecureLinkRefusals, TelnetEnabledFalseLeavesTheTelnetPortClosed) {
  Ports ports;
  quillmark::testing::TempDir state;
  Server server(SecureSettings(ports, state.File("host_key"), "TelnetEnabled = false\n"));
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
  HostClient host = server.ReadyHost();
  EXPECT_TRUE(server.WaitForTrace("TelnetEnabled is false: no telnet listener is opened."));
  EXPECT_FALSE(Connection(server.TelnetPort(), "127.0.0.41").Open());
  TlsTerminal t(ports.tls, "127.0.0.41");
  ASSERT_TRUE(t.Open()) << t.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});
  EXPECT_EQ(server.Stop(), 0);
}

TEST(SecureLinkRefusals, TheHostKeyIsMadeOnceAndAnUnreadableOneIsNeverReplaced) {
  Ports ports;
  quillmark::testing::TempDir state;
  const std::string path = state.File("state/quillmark/ssh_host_ed25519_key");
  std::string made;
  {
    Server server(SecureSettings(ports, path));
    ASSERT_TRUE(server.StartReady());
    ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
    ASSERT_TRUE(server.WaitForTrace("\tSSH host key created at " + path + ": SHA256:"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SshTerminal t(ports.ssh, "127.0.0.91", Keys().Path("device70"));
    ASSERT_TRUE(t.Open()) << t.Failure();
    EXPECT_TRUE(server.WaitForTrace("\tSSH host key created at " + path + ": " + t.HostKey() + "\n"));
    made = ReadAll(path);
    EXPECT_EQ(server.Stop(), 0);
  }
  {
    Server again(SecureSettings(ports, path));
    ASSERT_TRUE(again.StartReady());
    ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
    EXPECT_TRUE(again.WaitForTrace("\tSSH host key " + path + ": SHA256:"));
    EXPECT_EQ(ReadAll(path), made);
    EXPECT_EQ(again.Stop(), 0);
  }
  // A key file that is not a key: the SSH listener stays closed, the file
  // as it was; the other listeners run.
  std::ofstream(path, std::ios::trunc) << "not a key\n";
  Server broken(SecureSettings(ports, path));
  ASSERT_TRUE(broken.StartReady());
  ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
  EXPECT_TRUE(broken.WaitForTrace("The SSH host key " + path + " cannot be read"));
  EXPECT_FALSE(Connection(ports.ssh, "127.0.0.91").Open());
  EXPECT_EQ(ReadAll(path), "not a key\n");
  TlsTerminal t(ports.tls, "127.0.0.41");
  EXPECT_TRUE(t.Open()) << t.Failure();
  EXPECT_EQ(broken.Stop(), 0);
}

TEST(SecureLinkRefusals, AFileThatCannotBeReadLeavesOnlyItsListenerClosed) {
  Ports ports;
  quillmark::testing::TempDir state;
  std::string settings = SecureSettings(ports, state.File("host_key"));
  const std::string missingKeys = state.File("no/authorized_keys");
  const std::string missingCert = state.File("no/server.crt");
  settings.replace(settings.find(Keys().Path("authorized_keys")), Keys().Path("authorized_keys").size(), missingKeys);
  settings.replace(settings.find(Keys().Path("server.crt")), Keys().Path("server.crt").size(), missingCert);
  Server server(settings);
  ASSERT_TRUE(server.StartReady());
  EXPECT_TRUE(server.WaitForTrace("The SSH key file " + missingKeys + " cannot be read: No such file or directory"));
  EXPECT_TRUE(server.WaitForTrace("The TlsCertificate file " + missingCert + " cannot be read (No such file or directory)"));
  EXPECT_FALSE(Connection(ports.ssh, "127.0.0.91").Open());
  EXPECT_FALSE(Connection(ports.tls, "127.0.0.41").Open());
  EXPECT_FALSE(std::filesystem::exists(state.File("host_key"))) << "no host key is made for a listener that stays closed";
  TerminalClient telnet(server.TelnetPort(), "127.0.0.45");
  EXPECT_TRUE(telnet.WaitForText(16, 1, "LOCK-H"));
  EXPECT_EQ(server.Stop(), 0);
}

// OpenSSH's ssh with only what the floor leaves out is refused, with the
// reason in the trace; with an RSA host key, its SHA-2 signatures get in.
TEST(SecureLinkRefusals, NoSha1NoCbcAndRsaHostKeysSignWithSha2) {
  Ports ports;
  quillmark::testing::TempDir state;
  const std::string hostKey = state.File("rsa_host_key");
  ASSERT_TRUE(Shell("ssh-keygen -q -t rsa -b 2048 -N '' -f " + hostKey));
  Server server(SecureSettings(ports, hostKey));
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
  HostClient host = server.ReadyHost();
  const std::string ssh = "timeout 10 ssh -T -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                          "-o IdentitiesOnly=yes -i " + Keys().Path("device70") + " -p " + std::to_string(ports.ssh) +
                          " -b 127.0.0.91 picker@127.0.0.1 ";
  struct Case {
    std::string options, refusal;
  } cases[] = {
      {"-c aes128-cbc", "no match for method encryption client->server"},
      {"-o KexAlgorithms=diffie-hellman-group14-sha1", "no match for method kex algos"},
      {"-c aes128-ctr -o MACs=hmac-sha1", "no match for method mac algo client->server"},
      {"-o HostKeyAlgorithms=ssh-rsa", "no match for method server host key algo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_FALSE(Shell(ssh + c.options + " </dev/null"));
    EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: ssh from 127.0.0.91: kex error : " + c.refusal));
  }
  EXPECT_TRUE(host.FramesFor(200ms).empty());
  for (const char* algorithm : {"rsa-sha2-512", "rsa-sha2-256"}) {
    SCOPED_TRACE(algorithm);
    EXPECT_TRUE(Shell("(sleep 1) | " + ssh + "-tt -o HostKeyAlgorithms=" + algorithm));
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
    host.FramesFor(500ms);  // the end of the session
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
