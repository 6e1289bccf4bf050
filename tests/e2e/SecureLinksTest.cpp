// Terminals over TLS and SSH on the real server: found by address (TLS) or
// by key (SSH), drawn and answered as telnet terminals are, refused with the
// link's own trace lines, shown in the console and the metrics, replayed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <regex>
#include <thread>

#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"
#include "e2e/SecureTerminals.h"
#include "e2e/ToolProcess.h"
#include "remote/RawSsh.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

// FillTheForm counts on this form: it draws "User:" with an input field at row 1, column 7, and a
// second field at row 3, column 7, whose typed characters show as asterisks.
const std::string kForm = "Hd0f0005User:i106C@4f2204PIN:i326K@6";

// A file that cannot be opened gives an empty string, not an error, so a caller for whom that
// matters asserts that the result is not empty. Binary mode keeps the bytes exact for the
// before-and-after comparisons of key files.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches do not overlap, as the search resumes behind each hit. The needle must not be empty,
// since its length is what moves the search on.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// Rows count from 1 and each ends with a newline, which is also how the replay tool prints a
// screen; the replay test compares the two texts as they are.
std::string ScreenText(const quillmark::testing::VTermScreen& s) {
  std::string text;
  for (int r = 1; r <= s.Rows(); ++r) text += s.RowText(r) + "\n";
  return text;
}

// Keys and certificates for every test, made once, never kept.
struct Material {
  quillmark::testing::TempDir dir;
  std::string Path(const std::string& name) const { return dir.File(name); }

  // A constructor cannot use the ASSERT macros, so a tool that fails is recorded by EXPECT and the
  // remaining steps still run.
  Material() {
    const std::string d = dir.Path().string();
    // The empty passphrase keeps ssh-keygen and the later clients from prompting. Four of these
    // keys go into authorized_keys below; "stranger" is left out on purpose, for the refusal test.
    for (const char* key : {"device70", "device60", "shared", "ignored", "stranger"})
      EXPECT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -C " + std::string(key) + " -f " + d + "/" + key));
    // P-256 keys, stored unencrypted because of -nodes. The server certificate being an EC one is
    // why the cipher test asks for ECDHE-ECDSA suites.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    EXPECT_TRUE(Shell("openssl req -x509 " + ec + " -days 1 -subj /CN=quillmark -keyout " + d + "/server.key -out " +
                      d + "/server.crt"));
    EXPECT_TRUE(Shell("openssl req -x509 " + ec + " -days 1 -subj /CN=terminal-ca -keyout " + d + "/ca.key -out " +
                      d + "/ca.crt"));
    // The client certificate takes two steps, a request here and the CA's signature on it next, so
    // the CA pair above must exist first.
    EXPECT_TRUE(Shell("openssl req " + ec + " -subj /CN=terminal-43 -keyout " + d + "/client.key -out " + d +
                      "/client.csr"));
    // -CAcreateserial makes the CA's serial number file when there is none yet. No extension file
    // is passed, so the certificate names no particular purpose.
    EXPECT_TRUE(Shell("openssl x509 -req -days 1 -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
                      "/ca.key -CAcreateserial -out " + d + "/client.crt"));
    // Self-signed like the CA, but not by it: a server that trusts only ca.crt has no chain for
    // this one.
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

// Built on first use and shared by the tests of this process. The object is never deleted, so
// references and paths taken from it stay valid until the process exits.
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

// The text in `more` goes last and brings its own newline. Two tests later swap a path in the
// result by searching for it, so the paths must stand here exactly as Material::Path returns them.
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
  // Each test also checks that the server ends with status 0, so a test that stops the server
  // itself has to start it again before it returns.
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  // A failed Open is recorded but the terminal is still returned, so callers need no null check.
  // The link lives as long as the pointer: resetting it is how tests drop a device. The default
  // size suits each map entry but Map3.
  std::unique_ptr<SshTerminal> Ssh(const std::string& from, const std::string& key, int rows = 16, int cols = 40) {
    auto t = std::make_unique<SshTerminal>(ports.ssh, from, Keys().Path(key), rows, cols);
    EXPECT_TRUE(t->Open()) << t->Failure();
    return t;
  }
  // The form, keys typed into both fields (the second a password) and Enter.
  void FillTheForm(LinkTerminal& t, int id) {
    // The lock text shows that the session is drawn and idle; the form is sent only then, and the
    // keys only once its first field is on the screen.
    ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
    host.SendFrame(id, kForm);
    ASSERT_TRUE(t.WaitForText(1, 1, "User: .."));
    // The tab moves from the first field to the second. "XqWk" is an unusual string so that tests
    // can search traces and pages for it and trust that a hit is the typed password.
    t.Type("ab\tXqWk");
    // Four asterisks mean that the last key has been echoed, so the first field, typed earlier,
    // can be read directly on the next line without waiting.
    ASSERT_TRUE(t.WaitForText(3, 7, "****.."));
    EXPECT_EQ(t.screen.Text(1, 7, 4), "ab..");
    t.Type("\r");
    // One frame carries both values behind the terminal's ID, for example "41RF03=12ab=34XqWk".
    // The host gets the password as typed, although the screen showed asterisks.
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(id) + "RF03=12ab=34XqWk"});
  }

  // Members are built in this order, and the server's settings need the ports and the state
  // directory, so both must stay above it. Destruction runs backwards: the host client goes first
  // and the directory outlives the server.
  Ports ports;
  quillmark::testing::TempDir state;
  Server server;
  HostClient host;
};

TEST_F(SecureLinks, ATlsTerminalIsMappedByItsAddressDrawnAndAnswered) {
  // The second address of Map1, hence ID 41. No client certificate is given, so the address is all
  // the server has to go by.
  TlsTerminal t(ports.tls, "127.0.0.41");
  ASSERT_TRUE(t.Open()) << t.Failure();
  // A frame of the ID and "I" reaches the host when a session starts; the ID and "A" comes when
  // one has ended. Frames are read in order, so each test has to take the ones it causes.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});
  FillTheForm(t, 41);
  // The text stops after "TLSv1." so that the check holds for whichever minor version the two
  // sides agree on.
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link: tls from 127.0.0.41, TLSv1."));
  EXPECT_TRUE(server.WaitForTrace("TerminalID 41 connected from 127.0.0.41."));
  EXPECT_EQ(server.Trace().find("XqWk"), std::string::npos);
}

TEST_F(SecureLinks, AnSshDeviceKeyGetsItsIdFromAnyAddressWithoutTelnet) {
  // The device key is bound to ID 70 while the address is in no map entry; the map still supplies
  // the screen size for that ID.
  auto t = Ssh("127.0.0.91", "device70");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  // No telnet offer, ever, on an SSH link.
  EXPECT_EQ(t->Bytes().find('\xFF'), std::string::npos);
  FillTheForm(*t, 70);
  const std::string fingerprint = PublicKeyFingerprint(Keys().Path("device70.pub"));
  // With an empty fingerprint the trace check below would no longer tie the line to this key.
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link: ssh from 127.0.0.91, key " + fingerprint + ", user picker"));
  EXPECT_TRUE(server.WaitForTrace("TerminalID 70 connected from 127.0.0.91."));
  // The line without terminal-ids was reported at the start and left out.
  EXPECT_TRUE(server.WaitForTrace("line 5: it has no terminal-ids option: the line is ignored"));
  EXPECT_EQ(server.Trace().find("XqWk"), std::string::npos);
}

TEST_F(SecureLinks, ADeviceKeyResumesItsPersistentSessionFromAnotherAddress) {
  // ID 60 belongs to Map3, so the terminal is opened with 12 rows and 30 columns instead of the
  // helper's defaults.
  auto first = Ssh("127.0.0.92", "device60", 12, 30);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60I"});
  // Rows and columns are the map entry's: the lock text on row 12.
  ASSERT_TRUE(first->WaitForText(12, 1, "LOCK-H"));
  // Two texts on two rows: finding both on the next link shows that the whole screen was kept, not
  // just its first line.
  host.SendFrame(60, "Hd0f0005HELLOf1126AGAIN?");
  ASSERT_TRUE(first->WaitForText(2, 3, "AGAIN?"));
  first.reset();
  // The old link must be known to be gone before the next one opens; otherwise the second terminal
  // would take over a live link instead of resuming an offline session.
  ASSERT_TRUE(server.WaitForTrace("TerminalID 60 is persistent: its session stays registered offline."));

  // The host sends nothing between the two links, so what this terminal shows can only come from
  // the session the server kept.
  auto second = Ssh("127.0.0.93", "device60", 12, 30);
  EXPECT_TRUE(second->WaitForText(1, 1, "HELLO"));
  EXPECT_TRUE(second->WaitForText(2, 3, "AGAIN?"));
  EXPECT_TRUE(server.WaitForTrace("TerminalID 60 connected from 127.0.0.93."));
  // A new link with the key takes the ID over from the one still open.
  auto third = Ssh("127.0.0.94", "device60", 12, 30);
  // Only one link can hold ID 60: the newer one with the same key wins and the older is closed.
  EXPECT_TRUE(second->ClosedWithin(3000ms));
  EXPECT_TRUE(third->WaitForText(2, 3, "AGAIN?"));
  EXPECT_TRUE(host.FramesFor(200ms).empty()) << "the kept session was never started again";
}

// The map holds the keys' IDs for their settings, and their addresses too:
// a connection from such an address never reaches the device's session.
TEST_F(SecureLinks, AnIdAKeyNamesIsNeverGivenByAddress) {
  // The device stays connected with a telltale text on its screen while others connect from
  // addresses that would map to IDs named by keys.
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
  // Each address is tried over telnet and over TLS, since both are mapped by address. Over TLS the
  // handshake itself succeeds; the refusal comes afterwards, as a screen.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.from);
    TerminalClient telnet(server.TelnetPort(), r.from);
    ASSERT_TRUE(telnet.WaitForText(1, 1, "NO ACCESS ALLOWED"));
    EXPECT_TRUE(server.WaitForTrace("Unable to map a Terminal ID for this IP Address. " + r.from + ": " + r.line + "."));
    TlsTerminal tls(ports.tls, r.from);
    ASSERT_TRUE(tls.Open()) << tls.Failure();
    EXPECT_TRUE(tls.WaitForText(1, 1, "NO ACCESS ALLOWED"));
  }
  // One check for all six attempts: neither a start nor an end of a session was reported to the
  // host in the meantime.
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
  // Both positions are looked up in one copy of the trace, as the server goes on writing to it.
  const std::string trace = server.Trace();
  // The takeover must be announced before the old session is removed. The last removal line is
  // used, because it is the one that belongs to this takeover.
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
  // The ID is free only once its session is removed; a link opened earlier could still find the
  // range full.
  ASSERT_TRUE(server.WaitForTrace("Removing session for TerminalID 51"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"51A"});
  host.FramesFor(200ms);  // the restart message
  auto next = Ssh("127.0.0.99", "shared");
  // 50 and 52 are still held, so 51 is the only ID of the range that can be given.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"51I"});
}

TEST_F(SecureLinks, AKeyNotInTheFileIsRefusedWithItsFingerprint) {
  // The console is read twice and the counters are compared as differences, since the probes from
  // SetUp have already raised them.
  ConsoleClient console(ports.admin);
  // The harness's port probes were failed handshakes too.
  ASSERT_TRUE(server.WaitForTrace("\tTerminal link refused: tls from 127.0.0.1: "));
  ASSERT_TRUE(server.WaitForTrace("\tTerminal link refused: ssh from 127.0.0.1: "));
  // Taken only after both probe refusals are in the trace; a late one would otherwise be counted
  // as a failure of this test.
  const auto before = console.Metrics();
  const double tlsFailures = before.at("quillmark_terminal_handshake_failures_total{transport=\"tls\"}");
  const double sshFailures = before.at("quillmark_terminal_handshake_failures_total{transport=\"ssh\"}");
  {
    SshTerminal stranger(ports.ssh, "127.0.0.97", Keys().Path("stranger"));
    // The inner block ends the client's connection before the trace is examined.
    EXPECT_FALSE(stranger.Open());
  }
  const std::string fingerprint = PublicKeyFingerprint(Keys().Path("stranger.pub"));
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: ssh from 127.0.0.97: "));
  // The fingerprint in the trace lets an operator recognise the device; it has to match the one
  // worked out from the public key file.
  EXPECT_TRUE(server.WaitForTrace("the key " + fingerprint + " is not in " + Keys().Path("authorized_keys")));
  // The key the file ignores is no better.
  {
    SshTerminal ignored(ports.ssh, "127.0.0.96", Keys().Path("ignored"));
    EXPECT_FALSE(ignored.Open());
  }
  EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: ssh from 127.0.0.96: "));
  EXPECT_TRUE(host.FramesFor(300ms).empty());
  const auto metrics = console.Metrics();
  // Two refused SSH clients, the stranger and the ignored key, raise the count by exactly 2. The
  // TLS count must not move, which shows that the transports are counted apart.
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
  // Both secure terminals type the password before the console is asked, so that there is a secret
  // in the server that could show up.
  FillTheForm(tls, 44);
  FillTheForm(*ssh, 70);

  ConsoleClient console(ports.admin);
  const HttpAnswer sessions = console.Get("/api/sessions");
  ASSERT_EQ(sessions.status, 200);
  // Terminal ID to transport and identity. The identity is the key's fingerprint for SSH and empty
  // for telnet and for TLS without a client certificate.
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
  // The gauge is read only after the session's removal is traced, as closing the client and the
  // server noticing it are separate steps.
  ASSERT_TRUE(server.WaitForTrace("Removing session for TerminalID 70"));
  EXPECT_EQ(console.Metrics().at("quillmark_terminal_links{transport=\"ssh\"}"), 0);

  // No private key, no typed password, anywhere the operator looks.
  const std::string everything = server.Trace() + sessions.body + console.Get("/metrics").body +
                                 console.Get("/api/sessions/44/screen").body;
  EXPECT_EQ(everything.find("XqWk"), std::string::npos);
  // The SSH host key was made by this server, the TLS key by Material. Each must be readable here,
  // or the search below would look for nothing.
  for (const std::string& file : {state.File("ssh_host_ed25519_key"), Keys().Path("server.key")}) {
    const std::string key = ReadAll(file);
    ASSERT_FALSE(key.empty()) << file;
    std::istringstream lines(key);
    // The key file is searched line by line, without its BEGIN and END lines and any line of 16
    // characters or fewer. The first 16 characters of each line are enough to find a key that was
    // printed only in part.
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
  // Each terminal gets its own text after the form, so that a replay which mixed up the two
  // sessions would not match.
  host.SendFrame(46, "Hd1f1115TLS 1");
  host.SendFrame(70, "Hd1f1115SSH 1");
  ASSERT_TRUE(tls.WaitForText(2, 2, "TLS 1"));
  ASSERT_TRUE(ssh->WaitForText(2, 2, "SSH 1"));
  // Takes in whatever output is still on its way, as the screens are about to serve as the
  // reference.
  tls.Pump(100ms);
  ssh->Pump(100ms);
  // The server is stopped first so that the trace file is complete when the replay tool reads it.
  ASSERT_EQ(server.Stop(), 0);
  // Each screen is turned into text once and compared with the tool's whole output, so blank rows
  // and the password's asterisks must match too.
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
  // One persistent SSH device and one TLS terminal without persistence: the upgrade closes both
  // links, but only the first session is to survive as an offline one.
  auto device = Ssh("127.0.0.92", "device60", 12, 30);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"60I"});
  ASSERT_TRUE(device->WaitForText(12, 1, "LOCK-H"));
  host.SendFrame(60, "Hd0f0005HELLOf1126AGAIN?");
  ASSERT_TRUE(device->WaitForText(2, 3, "AGAIN?"));
  TlsTerminal tls(ports.tls, "127.0.0.41");
  ASSERT_TRUE(tls.Open()) << tls.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});

  // Noted before the signal, because the successor's trace line names this PID.
  const pid_t predecessor = server.Pid();
  ::kill(predecessor, SIGUSR2);
  ASSERT_TRUE(server.WaitForTrace("Upgraded from PID " + std::to_string(predecessor)));
  std::smatch m;
  const std::string trace = server.Trace();
  // The successor's PID is known only from the trace; the first group of the expression picks it
  // out for HandedTo.
  ASSERT_TRUE(std::regex_search(trace, m, std::regex("Upgrade to PID ([0-9]+) started\\.")));
  EXPECT_EQ(server.HandedTo(static_cast<pid_t>(std::stoi(m[1]))), 0);
  // Sessions 60 and 41 are handed over, but neither link is, as both are encrypted; the one host
  // connection is.
  EXPECT_TRUE(server.WaitForTrace("Handed over 2 sessions, 0 terminal links and 1 host links."));

  EXPECT_TRUE(device->ClosedWithin(3000ms));
  EXPECT_TRUE(tls.ClosedWithin(3000ms));
  // The persistent device session stays, offline; the other ends and its
  // host is told, as for any dropped link.
  EXPECT_TRUE(server.WaitForTrace("TerminalID 60 is persistent: its session stays registered offline."));
  // Two frames are taken although only the first is compared: the ended session is followed by a
  // second message, which would otherwise be read in place of "42I" below.
  const std::vector<std::string> ended = host.Frames(2);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], "41A");

  auto back = Ssh("127.0.0.93", "device60", 12, 30);
  EXPECT_TRUE(back->WaitForText(2, 3, "AGAIN?"));
  TlsTerminal again(ports.tls, "127.0.0.42");
  EXPECT_TRUE(again.Open()) << again.Failure();
  // The resumed session 60 must not announce itself again: a "60I" would arrive before this frame
  // and fail the comparison.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"42I"});
}

TEST(SecureLinkRefusals, AStalledHandshakeIsDroppedAfterHandshakeSecondsAndNobodyWaitsForIt) {
  Ports ports;
  quillmark::testing::TempDir state;
  // Three seconds make the timeout quick to reach while leaving the two real clients time to
  // finish their handshakes.
  Server server(SecureSettings(ports, state.File("host_key"), "HandshakeSeconds = 3\n"));
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
  ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
  HostClient host = server.ReadyHost();
  // Plain TCP connections that send nothing, so the server is left waiting for the first handshake
  // bytes on both ports.
  Connection tlsStall(ports.tls, "127.0.0.47");
  Connection sshStall(ports.ssh, "127.0.0.48");
  ASSERT_TRUE(tlsStall.Open());
  ASSERT_TRUE(sshStall.Open());
  // Meanwhile the others are served.
  TlsTerminal t(ports.tls, "127.0.0.49");
  ASSERT_TRUE(t.Open()) << t.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"49I"});
  SshTerminal ssh(ports.ssh, "127.0.0.91", Keys().Path("device70"));
  ASSERT_TRUE(ssh.Open()) << ssh.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  // Twice the limit is allowed for the first link. The second was opened right after it and has
  // been waiting just as long, so a shorter wait is enough.
  EXPECT_TRUE(tlsStall.ClosedWithin(6000ms));
  EXPECT_TRUE(sshStall.ClosedWithin(2000ms));
  EXPECT_TRUE(server.WaitForTrace(
      "\tTerminal link refused: tls from 127.0.0.47: the handshake did not finish within 3 s"));
  EXPECT_TRUE(server.WaitForTrace(
      "\tTerminal link refused: ssh from 127.0.0.48: the handshake did not finish within 3 s"));
  // The SSH peer is told why in its disconnect message.
  EXPECT_NE(sshStall.Received().find("the handshake did not finish within 3 s"), std::string::npos)
      << sshStall.Received();
  EXPECT_EQ(server.Stop(), 0);
}

// With TlsClientCA, only a certificate signed by that CA gets in.
TEST(SecureLinkRefusals, AnUnsignedCertificateNeverReachesTheMap) {
  Ports ports;
  quillmark::testing::TempDir state;
  // With a client CA set, a certificate becomes a condition for the link, and its subject becomes
  // the terminal's identity. The map still picks the ID by address.
  Server server(SecureSettings(ports, state.File("host_key"), "TlsClientCA = \"" + Keys().Path("ca.crt") + "\"\n"));
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
  HostClient host = server.ReadyHost();
  ConsoleClient console(ports.admin);
  ASSERT_TRUE(WaitForPort(ports.admin, 3000ms));
  // The harness's port probe was a failed handshake too, counted once its step is back.
  ASSERT_TRUE(server.WaitForTrace("\tTerminal link refused: tls from 127.0.0.1: "));
  // The baseline already includes the port probe, so the last comparison counts only this test's
  // own two refusals.
  const double failures = console.Metrics().at("quillmark_terminal_handshake_failures_total{transport=\"tls\"}");
  {
    TlsTerminal unsigned_(ports.tls, "127.0.0.42", 16, 40, Keys().Path("unsigned.crt"), Keys().Path("unsigned.key"));
    // Under TLS 1.3 the client may finish before the server has looked.
    EXPECT_TRUE(!unsigned_.Open() || unsigned_.ClosedWithin(3000ms));
    EXPECT_TRUE(server.WaitForTrace("\tTerminal link refused: tls from 127.0.0.42: "));
    // No certificate at all, from an address the map does know: the refusal cannot be due to the
    // map.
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
  // Just one session exists, the signed terminal's, so the first array element is the one to look
  // at.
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
  // With no listener on the port the connection attempt itself fails; there is no refusal screen
  // to read.
  EXPECT_FALSE(Connection(server.TelnetPort(), "127.0.0.41").Open());
  // The same address gets in over TLS, so the map is still used when telnet is off.
  TlsTerminal t(ports.tls, "127.0.0.41");
  ASSERT_TRUE(t.Open()) << t.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});
  EXPECT_EQ(server.Stop(), 0);
}

TEST(SecureLinkRefusals, TheHostKeyIsMadeOnceAndAnUnreadableOneIsNeverReplaced) {
  Ports ports;
  quillmark::testing::TempDir state;
  // The directories state/quillmark do not exist yet; the server has to make them along with the
  // key.
  const std::string path = state.File("state/quillmark/ssh_host_ed25519_key");
  // Lives outside the blocks so that the second server's key file can be compared with the first
  // one's.
  std::string made;
  {
    // The block ends this server before the next one opens the same ports.
    Server server(SecureSettings(ports, path));
    ASSERT_TRUE(server.StartReady());
    ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
    ASSERT_TRUE(server.WaitForTrace("\tSSH host key created at " + path + ": SHA256:"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits alone: the private key may be read and written by its
    // owner and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SshTerminal t(ports.ssh, "127.0.0.91", Keys().Path("device70"));
    ASSERT_TRUE(t.Open()) << t.Failure();
    // The trace must name the very key the client was shown. The newline at the end makes sure the
    // fingerprint is the whole rest of the line.
    EXPECT_TRUE(server.WaitForTrace("\tSSH host key created at " + path + ": " + t.HostKey() + "\n"));
    made = ReadAll(path);
    EXPECT_EQ(server.Stop(), 0);
  }
  {
    Server again(SecureSettings(ports, path));
    ASSERT_TRUE(again.StartReady());
    ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
    // On the second start the line lacks "created at": the existing key was read, and the next
    // check finds its bytes unchanged.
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
  // The unreadable file must be left alone: replacing it would change the host's identity for
  // devices that remember the old key.
  EXPECT_EQ(ReadAll(path), "not a key\n");
  TlsTerminal t(ports.tls, "127.0.0.41");
  EXPECT_TRUE(t.Open()) << t.Failure();
  EXPECT_EQ(broken.Stop(), 0);
}

TEST(SecureLinkRefusals, AFileThatCannotBeReadLeavesOnlyItsListenerClosed) {
  Ports ports;
  quillmark::testing::TempDir state;
  std::string settings = SecureSettings(ports, state.File("host_key"));
  // The directory "no" is never made, so opening either path fails with "No such file or
  // directory".
  const std::string missingKeys = state.File("no/authorized_keys");
  const std::string missingCert = state.File("no/server.crt");
  // The paths are swapped in the finished settings, so the searched text must be exactly what
  // SecureSettings wrote; replace throws if it is not found.
  settings.replace(settings.find(Keys().Path("authorized_keys")), Keys().Path("authorized_keys").size(), missingKeys);
  settings.replace(settings.find(Keys().Path("server.crt")), Keys().Path("server.crt").size(), missingCert);
  Server server(settings);
  ASSERT_TRUE(server.StartReady());
  EXPECT_TRUE(server.WaitForTrace("The SSH key file " + missingKeys + " cannot be read: No such file or directory"));
  EXPECT_TRUE(server.WaitForTrace("The TlsCertificate file " + missingCert + " cannot be read (No such file or directory)"));
  EXPECT_FALSE(Connection(ports.ssh, "127.0.0.91").Open());
  EXPECT_FALSE(Connection(ports.tls, "127.0.0.41").Open());
  EXPECT_FALSE(std::filesystem::exists(state.File("host_key"))) << "no host key is made for a listener that stays closed";
  // Telnet does not depend on either file and is served as usual.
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
  // The key is made beforehand because the server, left to itself, creates an Ed25519 one, and
  // this test needs RSA signatures.
  ASSERT_TRUE(Shell("ssh-keygen -q -t rsa -b 2048 -N '' -f " + hostKey));
  Server server(SecureSettings(ports, hostKey));
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
  HostClient host = server.ReadyHost();
  // BatchMode turns prompts off, the unknown host key is accepted without being recorded, and
  // IdentitiesOnly keeps other keys of the user out. The timeout ends a client that hangs. The
  // string ends with a space because ssh still accepts options after the destination, and each
  // case appends its own.
  const std::string ssh = "timeout 10 ssh -T -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                          "-o IdentitiesOnly=yes -i " + Keys().Path("device70") + " -p " + std::to_string(ports.ssh) +
                          " -b 127.0.0.91 picker@127.0.0.1 ";
  // The client names what the server does not offer, or the server does,
  // whichever reads the other's KEXINIT first (the other then sees only the
  // closed connection).
  struct Case {
    // What is passed to ssh, the server's words for the mismatch and the client's. The MAC case
    // also fixes a CTR cipher, as a cipher with built-in authentication would need no MAC and the
    // mismatch would not arise.
    std::string options, refusal, clientSays;
  } cases[] = {
      {"-c aes128-cbc", "no match for method encryption client->server", "no matching cipher found"},
      {"-o KexAlgorithms=diffie-hellman-group14-sha1", "no match for method kex algos",
       "no matching key exchange method found"},
      {"-c aes128-ctr -o MACs=hmac-sha1", "no match for method mac algo client->server", "no matching MAC found"},
      {"-o HostKeyAlgorithms=ssh-rsa", "no match for method server host key algo", "no matching host key type found"},
  };
  const std::string clientErr = state.File("ssh.err");
  // The trace keeps growing over the cases, so the nth case waits for the nth refusal line;
  // looking for just one would be satisfied by an earlier case.
  size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_FALSE(Shell("(" + ssh + c.options + " </dev/null 2>" + clientErr + ")"));
    ++refusals;
    // Polls for up to 5 s, because the client may have exited before the server has written its
    // line.
    const auto until = Clock::now() + 5s;
    while (Count(server.Trace(), "\tTerminal link refused: ssh from 127.0.0.91: ") < refusals && Clock::now() < until)
      std::this_thread::sleep_for(20ms);
    const std::string trace = server.Trace();
    EXPECT_EQ(Count(trace, "\tTerminal link refused: ssh from 127.0.0.91: "), refusals);
    // Whichever side saw it first names the mismatch.
    EXPECT_TRUE(ReadAll(clientErr).find(c.clientSays) != std::string::npos ||
                Count(trace, "from 127.0.0.91: kex error : " + c.refusal) == 1)
        << ReadAll(clientErr) << trace.substr(trace.rfind("Terminal link refused"));
  }
  EXPECT_TRUE(host.FramesFor(200ms).empty());
  for (const char* algorithm : {"rsa-sha2-512", "rsa-sha2-256"}) {
    SCOPED_TRACE(algorithm);
    // The sleep holds the input open for a second so that the session gets started, then end of
    // input ends it. -tt demands a terminal although the input is a pipe, and overrules the -T
    // given earlier.
    EXPECT_TRUE(Shell("(sleep 1) | " + ssh + "-tt -o HostKeyAlgorithms=" + algorithm));
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
    host.FramesFor(500ms);  // the end of the session
  }
  EXPECT_EQ(server.Stop(), 0);
}


// --- strangers: what a peer that never authenticates can make the server do.

using quillmark::testing::ParseSsh;
using quillmark::testing::SshAnswer;

// A flood's opening, from a generator of the calling thread's own.
std::string KexOpening(const std::string& kex) {
  // The generator is not made for use by several threads at once, so each thread has its own. The
  // seed is fixed, so every thread draws the same sequence.
  thread_local std::mt19937 random(4711);
  return quillmark::testing::KexOpening(kex, random);
}

// Compares whole frames, so a frame that only contains the text does not count.
bool Contains(const std::vector<std::string>& frames, const std::string& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

// Unlike the fixture above, the server starts only when a test calls Start, so a test can pass
// extra settings or prepare files first.
class Strangers : public ::testing::Test {
 protected:
  void Start(const std::string& more = "") {
    server = std::make_unique<Server>(SecureSettings(ports, state.File("host_key"), more));
    ASSERT_TRUE(server->StartReady());
    ASSERT_TRUE(WaitForPort(ports.ssh, 3000ms));
    ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
    host = server->ReadyHost();
  }
  // The pointer is null when a test ended before it had started a server.
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->Stop(), 0);
    }
  }
  // A key exchange from `from`, abandoned once the server has answered it.
  SshAnswer Abandoned(const std::string& from, const std::string& kex = "curve25519-sha256") {
    Connection c(ports.ssh, from);
    c.Send(KexOpening(kex));
    // Two messages are the server's KEXINIT and its reply to the client's public value, so by then
    // the server has done the costly part. Returning closes the connection, which is the
    // abandonment; a turned-away link shows in the `disconnect` text of the result.
    c.ReadUntil([](const std::string& in) { return ParseSsh(in).messages.size() >= 2; }, 3000ms);
    return ParseSsh(c.Received());
  }

  Ports ports;
  quillmark::testing::TempDir state;
  std::unique_ptr<Server> server;
  HostClient host;
};

// A flood of key exchanges from 20 addresses for 3 s: a telnet terminal's
// screen still follows its host, a device still gets in, and the turned-away
// links are traced at most once a second.
TEST_F(Strangers, AKeyExchangeFloodLeavesTheTerminalsAnsweredAndADeviceGetsIn) {
  Start();
  TerminalClient telnet(server->TelnetPort(), "127.0.0.45");
  ASSERT_TRUE(telnet.WaitForText(16, 1, "LOCK-H")) << server->Stderr() << server->Trace();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"45I"});
  std::atomic<bool> stop{false};
  // Written by all the flooding threads and read after they are joined.
  std::atomic<long> answered{0}, turnedAway{0};
  std::vector<std::thread> flood;
  const auto start = Clock::now();
  for (int c = 0; c < 20; ++c)
    flood.emplace_back([&, c] {
      const std::string from = "127.0.3." + std::to_string(c + 1);
      while (!stop) {
        Connection link(ports.ssh, from);
        link.Send(KexOpening("curve25519-sha256"));
        link.ReadUntil([](const std::string& in) { return ParseSsh(in).messages.size() >= 2; }, 3000ms);
        const SshAnswer a = ParseSsh(link.Received());
        // The disconnect is looked at first, so a link that was turned away is never counted as
        // answered. A link that got neither in time is not counted.
        if (!a.disconnect.empty()) ++turnedAway;
        else if (a.messages.size() >= 2) ++answered;
      }
    });
  Clock::duration worst{};
  int shown = 0;
  // Runs beside the screen updates below. The half second lets the flood build up before the
  // device tries to get in.
  auto device = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(500ms);
    const auto begin = Clock::now();
    SshTerminal t(ports.ssh, "127.0.0.91", Keys().Path("device70"));
    // A failed login returns the longest possible duration, so the one comparison with 5 s covers
    // both failing and being slow.
    return t.Open() && t.WaitForText(16, 1, "LOCK-H") ? Clock::now() - begin : Clock::duration::max();
  });
  while (Clock::now() - start < 3s) {
    char text[16];
    // A new number each round, so the wait below cannot be satisfied by the previous screen. It is
    // always four digits, as the prefix of the frame is the same for each.
    std::snprintf(text, sizeof text, "%04d", ++shown % 10000);
    const auto sent = Clock::now();
    host.SendFrame(45, std::string("Hd0f0004") + text);
    ASSERT_TRUE(telnet.WaitForText(1, 1, text, 3000ms)) << text;
    worst = std::max(worst, Clock::now() - sent);
    std::this_thread::sleep_for(20ms);
  }
  // The device's result is collected before the flood is told to stop, so its login is measured
  // under load.
  const auto took = device.get();
  stop = true;
  for (auto& f : flood) f.join();
  // Measured after the joins, because links opened before the stop can still cause trace lines
  // until their threads end.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(worst, 500ms) << "a screen took that long while the strangers flooded";
  EXPECT_LT(took, 5s) << "the device did not get in within 5 s";
  EXPECT_GT(answered + turnedAway, 20);
  EXPECT_GT(turnedAway, 0) << "the flooding addresses were never turned away";
  const std::string trace = server->Trace();
  // One line per second at most, with some slack for the edges: after 3.4 s the limit is 3 + 2 = 5
  // lines.
  EXPECT_LE(Count(trace, "s more: too many of its handshakes failed or were abandoned"),
            static_cast<size_t>(seconds) + 2);
}

// Finite-field groups are not offered at all: asked for, the exchange ends
// at once.
TEST_F(Strangers, OnlyEllipticCurveKeyExchangesAreOffered) {
  Start();
  const struct {
    const char* kex;
    bool offered;
  } cases[] = {{"diffie-hellman-group18-sha512", false}, {"diffie-hellman-group16-sha512", false},
               {"diffie-hellman-group14-sha256", false}, {"curve25519-sha256", true},
               {"curve25519-sha256@libssh.org", true}};
  // Each case has its own address, so the failures of one do not count against the next.
  int from = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kex);
    const std::string address = "127.0.0." + std::to_string(from++);
    Connection link(ports.ssh, address);
    link.Send(KexOpening(c.kex));
    if (c.offered) {
      // The server's KEXINIT and its answer to the public value.
      EXPECT_TRUE(link.ReadUntil([](const std::string& in) { return ParseSsh(in).messages.size() >= 2; }, 5000ms));
      continue;
    }
    EXPECT_TRUE(link.ClosedWithin(3000ms));
    // At most the server's KEXINIT may have arrived; a second message would be the answer that
    // must not be given.
    EXPECT_LT(ParseSsh(link.Received()).messages.size(), 2u) << "the exchange was answered";
    EXPECT_TRUE(server->WaitForTrace("\tTerminal link refused: ssh from " + address + ": "));
  }
}

// Sixteen handshakes under way from one address: the next link from it is
// turned away at once, told why; other addresses are served meanwhile.
TEST_F(Strangers, TheHandshakesFromOneAddressAreBounded) {
  // A long limit keeps the sixteen held handshakes from timing out, and so freeing their places,
  // while the test runs.
  Start("HandshakeSeconds = 30\n");
  std::vector<Connection> held;
  for (int i = 0; i < 16; ++i) {
    held.emplace_back(ports.ssh, "127.0.0.77");
    // The line end closes the server's identification string: having read it, the test knows that
    // the server is already dealing with this link.
    ASSERT_TRUE(held.back().ReadUntil([](const std::string& in) { return in.find("\r\n") != std::string::npos; }))
        << i;
  }
  Connection next(ports.ssh, "127.0.0.77");
  EXPECT_TRUE(next.ClosedWithin(3000ms));
  const SshAnswer a = ParseSsh(next.Received());
  EXPECT_EQ(a.disconnect, "too many handshakes under way from this address (16)");
  EXPECT_EQ(a.reason, 12u);  // too many connections
  EXPECT_TRUE(server->WaitForTrace(
      "\tTerminal link refused: ssh from 127.0.0.77: too many handshakes under way from this address (16)"));
  // The bound holds for TLS links from the address too.
  Connection tls(ports.tls, "127.0.0.77");
  EXPECT_TRUE(tls.ClosedWithin(3000ms));
  // Others get in.
  SshTerminal device(ports.ssh, "127.0.0.91", Keys().Path("device70"));
  EXPECT_TRUE(device.Open()) << device.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  // One fewer under way: the address may start one again.
  held.pop_back();
  // The place is free only once the server has noticed the closed connection, so the test waits
  // for that before connecting again.
  EXPECT_TRUE(server->WaitForTrace("\tTerminal link refused: ssh from 127.0.0.77: Socket error"));
  Connection again(ports.ssh, "127.0.0.77");
  EXPECT_TRUE(again.ReadUntil([](const std::string& in) { return in.find("\r\n") != std::string::npos; }));
  // A link that was turned away would be closed at once; this one staying open means that its
  // handshake was let in.
  EXPECT_FALSE(again.ClosedWithin(300ms));
  EXPECT_EQ(ParseSsh(again.Received()).disconnect, "");
}

// An address whose key exchanges are abandoned one after another is turned
// away for a while, on both ports; the others are not.
TEST_F(Strangers, AbandonedKeyExchangesTurnTheirAddressAway) {
  Start();
  int abandoned = 0;
  SshAnswer turned;
  // The loop ends at the first link that is turned away, and `abandoned` then holds the number
  // answered before it. The bound of 16 only stops a server that never turns the address away.
  for (; abandoned < 16; ++abandoned) {
    const SshAnswer a = Abandoned("127.0.0.78");
    if (!a.disconnect.empty()) {
      turned = a;
      break;
    }
    ASSERT_GE(a.messages.size(), 2u) << "the key exchange was answered";
    // Its failure is counted before the next one starts.
    const std::string line = "\tTerminal link refused: ssh from 127.0.0.78: ";
    const auto until = Clock::now() + 3s;
    // After round n the trace must hold n refusals: 1 after the first, since `abandoned` is still
    // 0 there.
    while (Count(server->Trace(), line) < static_cast<size_t>(abandoned + 1) && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
  // Eight in a row, less what ran out while they went.
  EXPECT_GE(abandoned, 8);
  // Penalties run out with time, so a slow run may need more than eight failures; twelve leaves
  // room for that.
  EXPECT_LE(abandoned, 12);
  EXPECT_NE(turned.disconnect.find("s more: too many of its handshakes failed or were abandoned"), std::string::npos)
      << turned.disconnect;
  // Searching backwards from position 0 can only match there, so this tests that the message
  // starts with the phrase.
  EXPECT_EQ(turned.disconnect.rfind("turned away for ", 0), 0u) << turned.disconnect;
  EXPECT_EQ(turned.reason, 1u);  // host not allowed to connect
  EXPECT_TRUE(server->WaitForTrace("\tTerminal link refused: ssh from 127.0.0.78: turned away for "));
  // The failures were all on the SSH port, yet TLS from the same address is refused too: the count
  // belongs to the address, not the port.
  TlsTerminal tls(ports.tls, "127.0.0.78");
  EXPECT_FALSE(tls.Open());
  TlsTerminal other(ports.tls, "127.0.0.41");
  EXPECT_TRUE(other.Open()) << other.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"41I"});
}

// A device that opens a huge window and stops reading is dropped as a
// telnet terminal that stops reading is, and the server stays small.
TEST_F(Strangers, AnSshDeviceThatStopsReadingIsDroppedAndTheServerStaysSmall) {
  Start();
  const std::string script = state.File("stops_reading.py");
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // Python runs it. In the script, the wrapped socket stops delivering data once told to. The
  // small receive buffer is set before connecting and the SSH window is huge, so it is the TCP
  // connection that fills up, not the SSH window. Reading its input keeps the process alive until
  // the test closes it.
  std::ofstream(script) << R"(import socket, sys, threading, time
import paramiko
port, key = int(sys.argv[1]), sys.argv[2]
class Stops:
    """Reads until told to stop; then never again."""
    def __init__(self, s):
        self.s, self.stopped = s, threading.Event()
    def recv(self, n):
        while self.stopped.is_set():
            time.sleep(0.1)
        return self.s.recv(n)
    def __getattr__(self, name):
        return getattr(self.s, name)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("127.0.0.95", 0))
s.connect(("127.0.0.1", port))
wrapped = Stops(s)
t = paramiko.Transport(wrapped)
t.start_client(timeout=10)
t.auth_publickey("picker", paramiko.Ed25519Key.from_private_key_file(key))
c = t.open_session(window_size=2**31 - 1, max_packet_size=32768)
c.get_pty("vt220", 40, 16)
c.invoke_shell()
c.recv(1)
wrapped.stopped.set()
print("STOPPED", flush=True)
sys.stdin.read()
)";
  // Debian's python3, whose paramiko the bootstrap installs.
  BackgroundTool peer({"/usr/bin/python3", script, std::to_string(ports.ssh), Keys().Path("device70")});
  // The script prints this only after it has received the first output, so the session is fully
  // open before reading stops.
  ASSERT_TRUE(peer.WaitForOut("STOPPED", 10000ms)) << peer.Err();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"70I"});
  // Resident memory of the server in MiB: the kernel reports it in kB, so 20480 gives 20. The
  // offset 6 skips "VmRSS:". A missing line gives 0.
  auto rss = [&] {
    std::ifstream in("/proc/" + std::to_string(server->Pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return 0L;
  };
  const long before = rss();
  long most = before;
  // 60 KB of printer data per frame, every byte drawn: up to 100 MB.
  std::string redraws = "H";
  // The literal is split because a hex escape takes in all the hex digits that follow, and the two
  // zeros would be swallowed. One piece is 4 + 207 = 211 bytes; 284 of them and the leading letter
  // make a frame of 59925 bytes.
  const std::string print = "\x3e" "00\xff" + std::string(207, '#');
  while (redraws.size() + print.size() < 60000) redraws += print;
  bool dropped = false;
  // 1700 frames of 59925 bytes are about 102 MB, the most that is sent if the server never drops
  // the device.
  for (int frame = 0; frame < 1700 && !dropped; ++frame) {
    host.SendFrame(70, redraws);
    // Memory and trace are looked at on every fifth frame only, and the 1 ms wait is a quick look,
    // so the sending is hardly slowed.
    if (frame % 5 == 4) {
      most = std::max(most, rss());
      dropped = server->WaitForTrace("Send failed: the peer is not reading its output", 1ms);
    }
  }
  EXPECT_TRUE(dropped || server->WaitForTrace("Send failed: the peer is not reading its output", 5000ms));
  // Other frames may come with it, so the end of session 70 is looked for among all that arrive
  // within 3 s.
  EXPECT_TRUE(Contains(host.FramesFor(3000ms), "70A"));
  most = std::max(most, rss());
  // Sending everything comes to about 97 MiB, so a server that simply queued the output for this
  // device would go past 64.
  EXPECT_LT(most - before, 64) << "MiB more than before";
  peer.CloseInput();
  peer.Terminate();
  peer.Wait();
}

// TLS 1.2 only with forward secrecy and AEAD; TLS 1.3 as it is.
TEST_F(Strangers, TlsOffersAeadSuitesOnly) {
  Start();
  // All the TLS 1.2 suites name ECDSA, matching the server's EC key, so the three refused ones
  // fail for their CBC and HMAC construction and not for the certificate type.
  const struct {
    const char* options;
    bool connects;
  } cases[] = {{"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},
               {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", false},
               {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", false},
               {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
               {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
               {"-tls1_3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The empty input makes s_client leave after the handshake, and its exit status tells whether
    // that succeeded.
    EXPECT_EQ(Shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(ports.tls) + " " + c.options +
                    " </dev/null >/dev/null 2>&1"),
              c.connects);
  }
  EXPECT_TRUE(server->WaitForTrace("\tTerminal link refused: tls from 127.0.0.1: ") );
  EXPECT_NE(server->Trace().find("no shared cipher"), std::string::npos);
}

// With TlsClientCA, a certificate made for something else than a terminal
// is refused even when the CA signed it.
TEST_F(Strangers, AClientCertificateMustBeFitForClientAuthentication) {
  Material& k = Keys();
  const std::string d = state.Path().string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Makes a key and request, then has the shared CA sign it with the given extensions. The second
  // command runs only if the first succeeded, and the extension file is closed before openssl
  // reads it.
  auto signedByCa = [&](const std::string& name, const std::string& extensions) {
    std::ofstream(d + "/" + name + ".ext") << extensions;
    return Shell("openssl req " + ec + " -subj /CN=" + name + " -keyout " + d + "/" + name + ".key -out " + d + "/" +
                 name + ".csr") &&
           Shell("openssl x509 -req -days 1 -in " + d + "/" + name + ".csr -CA " + k.Path("ca.crt") + " -CAkey " +
                 k.Path("ca.key") + " -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
                 ".crt");
  };
  // Names no extended key usage at all. The test above accepts a certificate without one, so the
  // lack of it is not by itself what gets this one refused.
  ASSERT_TRUE(signedByCa("own-server", "basicConstraints=CA:FALSE\n"));
  ASSERT_TRUE(signedByCa("other-server", "extendedKeyUsage=serverAuth\n"));
  ASSERT_TRUE(signedByCa("terminal-44", "extendedKeyUsage=clientAuth\n"));
  std::string settings = SecureSettings(ports, state.File("host_key"), "TlsClientCA = \"" + k.Path("ca.crt") + "\"\n");
  // Certificate and key are swapped together, as they must form a pair. The server then presents
  // own-server.crt itself, which is what makes the second case below its own certificate coming
  // back.
  settings.replace(settings.find(k.Path("server.crt")), k.Path("server.crt").size(), d + "/own-server.crt");
  settings.replace(settings.find(k.Path("server.key")), k.Path("server.key").size(), d + "/own-server.key");
  // Start() cannot be used here, because it builds its settings afresh and the swapped paths would
  // be lost.
  server = std::make_unique<Server>(settings);
  ASSERT_TRUE(server->StartReady());
  ASSERT_TRUE(WaitForPort(ports.tls, 3000ms));
  host = server->ReadyHost();
  const struct {
    std::string what, certificate, key, from;
  } refused[] = {{"the CA's own", k.Path("ca.crt"), k.Path("ca.key"), "127.0.0.41"},
                 {"the server's own", d + "/own-server.crt", d + "/own-server.key", "127.0.0.42"},
                 {"another server's", d + "/other-server.crt", d + "/other-server.key", "127.0.0.43"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    TlsTerminal t(ports.tls, c.from, 16, 40, c.certificate, c.key);
    // As the server's check may come after the client considers itself connected, either a failed
    // Open or a prompt close counts as refused.
    EXPECT_TRUE(!t.Open() || t.ClosedWithin(3000ms));
    EXPECT_TRUE(server->WaitForTrace("\tTerminal link refused: tls from " + c.from + ": "));
    EXPECT_TRUE(server->WaitForTrace("(unsuitable certificate purpose)"));
  }
  EXPECT_TRUE(host.FramesFor(300ms).empty());
  // Signed by the same CA as the refused certificates made here; the clientAuth usage is what sets
  // it apart from other-server.
  TlsTerminal fit(ports.tls, "127.0.0.44", 16, 40, d + "/terminal-44.crt", d + "/terminal-44.key");
  ASSERT_TRUE(fit.Open()) << fit.Failure();
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"44I"});
  EXPECT_TRUE(server->WaitForTrace(", certificate /CN=terminal-44"));
}

// A host key that is a symbolic link is used, and the link named.
TEST_F(Strangers, AHostKeyThatIsASymbolicLinkIsUsedWithAWarningNamingItsTarget) {
  const std::string real = state.File("keys/real_host_key");
  std::filesystem::create_directories(state.File("keys"));
  ASSERT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -f " + real));
  const std::string link = state.File("host_key");
  // The link must be there before the server starts, since a server that finds no host key creates
  // one at that path.
  std::filesystem::create_symlink(real, link);
  Start();
  // The expected target is resolved with canonical, so the check also holds when the temporary
  // directory is itself reached through a link.
  EXPECT_TRUE(server->WaitForTrace("\tWarning: the SSH host key " + link + " is a symbolic link to " +
                                   std::filesystem::canonical(real).string() + "\n"));
  SshTerminal t(ports.ssh, "127.0.0.91", Keys().Path("device70"));
  ASSERT_TRUE(t.Open()) << t.Failure();
  // The key shown to the client is the one from the link's target, so the link was followed and no
  // new key was made.
  EXPECT_EQ(t.HostKey(), PublicKeyFingerprint(real + ".pub"));
}

}  // namespace
}  // namespace e2e
