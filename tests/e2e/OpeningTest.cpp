// The bytes a terminal receives when its session opens, pinned exactly:
// the opening goes out twice (the registry starts the session, then the
// host side starts it once more), after the telnet offer when the server
// negotiates.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "e2e/Harness.h"
#include "e2e/SecureTerminals.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

struct Opening {
  const char* name;
  const char* settings;
  std::string expected;
};

TEST(Opening, ANewSessionsFirstBytesAreExactlyTheseTwice) {
  // Erase, bell, the lock text on the bottom row, the cursor left there.
  const std::string start = R"(\x1B[0m\x1B[2J\x07\x1B[0m\x1B[16;1f\x1B[2KLOCK-H\x1B[16;1f)";
  const std::string init = R"(\x1B[?7h)";
  const std::string offer = R"(\xFF\xFB\x01\xFF\xFB\x03)";
  const std::vector<Opening> cases = {
      {"plain", "Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n", start + start},
      {"init string", "Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220,False,%027[?7h\"\n",
       init + start + init + start},
      {"negotiating", "TelnetNegotiation = true\nMap1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n",
       offer + start + start},
  };
  for (const Opening& c : cases) {
    Server server(Settings(c.settings));
    ASSERT_TRUE(server.StartReady()) << c.name;
    Connection terminal = server.ConnectTerminal("127.0.0.10");
    ASSERT_TRUE(server.WaitForTrace("New Session Intialized.")) << c.name;
    const std::string received = terminal.ReadFor(300ms);
    EXPECT_EQ(Printable(received), c.expected) << c.name;
    EXPECT_EQ(server.Stop(), 0) << c.name;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Over every transport: telnet and TLS carry the telnet offer before the
// opening, SSH none; a terminal without an ID gets the NoAccess screen and
// the close, on every link alike.
const std::string kStart = R"(\x1B[0m\x1B[2J\x07\x1B[0m\x1B[16;1f\x1B[2KLOCK-H\x1B[16;1f)";
const std::string kOffer = R"(\xFF\xFB\x01\xFF\xFB\x03)";
const std::string kNoAccess = R"(\x1B[0m\x1B[2J\x07\x1B[1;1f\x1B[5mNO ACCESS ALLOWED)";

class LinkOpening : public ::testing::Test {
 protected:
  LinkOpening() {
    const std::string d = dir.Path().string();
    for (const char* key : {"device", "unmapped"})
      EXPECT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -C " + std::string(key) + " -f " + d + "/" + key));
    EXPECT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                      "-subj /CN=quillmark -keyout " + d + "/server.key -out " + d + "/server.crt"));
    // ID 30 is in no map entry: its key is known, but it gets no session.
    dir.Write("authorized_keys", "terminal-ids=\"15\" " + ReadAll(dir.File("device.pub")) + "terminal-ids=\"30\" " +
                                     ReadAll(dir.File("unmapped.pub")));
  }

  std::string LinkSettings() const {
    return Settings("TelnetNegotiation = true\nMap1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n") +
           "TlsPort = " + std::to_string(tls) + "\nTlsCertificate = \"" + dir.File("server.crt") +
           "\"\nTlsKey = \"" + dir.File("server.key") + "\"\nSshPort = " + std::to_string(ssh) +
           "\nSshHostKey = \"" + dir.File("host_key") + "\"\nSshAuthorizedKeys = \"" + dir.File("authorized_keys") +
           "\"\n";
  }

  // Everything that arrives until `expected` has, and a little after it, so
  // that a byte too many shows.
  static std::string Received(LinkTerminal& terminal, size_t expected) {
    terminal.WaitFor([&](const auto&) { return terminal.Bytes().size() >= expected; });
    terminal.Pump(200ms);
    return terminal.Bytes();
  }
  static std::string Received(Connection& terminal, size_t expected) {
    terminal.ReadUntil([&](const std::string& all) { return all.size() >= expected; });
    terminal.ReadFor(200ms);
    return terminal.Received();
  }
  // The length of a Printable text's bytes.
  static size_t Length(const std::string& printable) {
    size_t n = 0;
    for (size_t i = 0; i < printable.size(); ++i, ++n)
      if (printable.compare(i, 2, "\\x") == 0) i += 3;
    return n;
  }

  quillmark::testing::TempDir dir;
  int tls = FreePort(), ssh = FreePort();
};

TEST_F(LinkOpening, EveryTransportsFirstBytesAreExactlyThese) {
  Server server(LinkSettings());
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(tls, 3000ms));
  ASSERT_TRUE(WaitForPort(ssh, 3000ms));

  Connection telnet(server.TelnetPort(), "127.0.0.10");
  const std::string telnetOpening = kOffer + kStart + kStart;
  EXPECT_EQ(Printable(Received(telnet, Length(telnetOpening))), telnetOpening);

  TlsTerminal overTls(tls, "127.0.0.11");
  ASSERT_TRUE(overTls.Open()) << overTls.Failure();
  EXPECT_EQ(Printable(Received(overTls, Length(telnetOpening))), telnetOpening);

  SshTerminal overSsh(ssh, "127.0.0.12", dir.File("device"));
  ASSERT_TRUE(overSsh.Open()) << overSsh.Failure();
  const std::string sshOpening = kStart + kStart;
  EXPECT_EQ(Printable(Received(overSsh, Length(sshOpening))), sshOpening);

  // No map entry for these addresses: the NoAccess screen, then the close.
  Connection refusedTelnet(server.TelnetPort(), "127.0.0.90");
  EXPECT_EQ(Printable(Received(refusedTelnet, Length(kOffer + kNoAccess))), kOffer + kNoAccess);
  EXPECT_TRUE(refusedTelnet.ClosedWithin(5000ms));
  TlsTerminal refusedTls(tls, "127.0.0.91");
  ASSERT_TRUE(refusedTls.Open()) << refusedTls.Failure();
  EXPECT_EQ(Printable(Received(refusedTls, Length(kOffer + kNoAccess))), kOffer + kNoAccess);
  EXPECT_TRUE(refusedTls.ClosedWithin(5000ms));
  SshTerminal refusedSsh(ssh, "127.0.0.92", dir.File("unmapped"));
  ASSERT_TRUE(refusedSsh.Open()) << refusedSsh.Failure();
  EXPECT_EQ(Printable(Received(refusedSsh, Length(kNoAccess))), kNoAccess);
  EXPECT_TRUE(refusedSsh.ClosedWithin(5000ms));

  // The refusals' trace lines, in their order.
  ASSERT_TRUE(server.WaitForTrace("Closing socket."));
  EXPECT_TRUE(server.WaitForTrace("Unable to map a Terminal ID for this IP Address. 127.0.0.91: no map entry covers it."));
  EXPECT_TRUE(server.WaitForTrace("Unable to map a Terminal ID for this key."));
  const std::string trace = server.Trace();
  const size_t unable = trace.find("Unable to map a Terminal ID for this IP Address. 127.0.0.90: no map entry covers it.");
  const size_t shown = trace.find("OutputBuffer = <", unable);
  const size_t closing = trace.find("Closing socket.", shown);
  EXPECT_NE(unable, std::string::npos);
  EXPECT_NE(shown, std::string::npos);
  EXPECT_NE(closing, std::string::npos);
  EXPECT_NE(trace.find("Unable to map a Terminal ID for this IP Address. 127.0.0.91: no map entry covers it."),
            std::string::npos);
  EXPECT_NE(trace.find("Unable to map a Terminal ID for this key."), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
