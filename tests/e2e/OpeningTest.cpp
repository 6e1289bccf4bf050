// The bytes a terminal receives when its session opens, pinned exactly:
// the opening goes out twice (the registry starts the session, then the
// host side starts it once more), after the telnet offer when the server
// negotiates.

#include <gtest/gtest.h>

#include "e2e/Harness.h"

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

}  // namespace
}  // namespace e2e
