// Keys the keymap does not know, on the real server: what is typed after
// them reaches the host, and what is typed into a password field after an
// Esc stays out of the trace at every level.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kSettings = Settings("Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n");

// Item number (field 1, four places).
const std::string kForm = "Hd0f0005Item:i106C@4";

// A terminal on the form, with the host registered before it came.
class EscapeKeys : public ::testing::Test {
 protected:
  explicit EscapeKeys(std::map<std::string, std::string> env = {}) : server(kSettings, std::move(env)) {}
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
    host = server.ReadyHost();
    terminal = std::make_unique<TerminalClient>(server.TelnetPort(), "127.0.0.10");
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{"10I"});
    ASSERT_TRUE(terminal->WaitForText(16, 1, "LOCK-H"));
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  // Sends a command string and waits until the keyboard is free.
  void Show(const std::string& commands) {
    host.SendFrame(10, commands);
    ASSERT_TRUE(terminal->WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
    terminal->Pump(50ms);
  }
  // Each piece as a write of its own, `gap` apart.
  void TypeSpread(const std::vector<std::string>& writes, std::chrono::milliseconds gap) {
    for (const auto& w : writes) {
      terminal->Type(w);
      std::this_thread::sleep_for(gap);
    }
  }

  Server server;
  HostClient host;
  std::unique_ptr<TerminalClient> terminal;
};

// Insert, Delete, Home (both forms), PgUp, F5 as desktop clients send it.
const std::vector<std::string> kUnknownKeys = {
    "\x1b[2~", "\x1b[3~", "\x1b[H", "\x1b[1~", "\x1b[5~", "\x1b[15~",
};

TEST_F(EscapeKeys, KeysAfterAnUnknownKeyInOneReadReachTheHost) {
  for (const auto& key : kUnknownKeys) {
    SCOPED_TRACE(key.substr(1));
    Show(kForm);
    terminal->Type(key + "4711\r");
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF01=144711"});
  }
  EXPECT_TRUE(server.WaitForTrace("!!! The following escaped data is being discarded [%027[2~] !!!!"));
}

// Esc and what is typed next in one read: the Esc alone is dropped, nothing
// typed after it is.
TEST_F(EscapeKeys, EscAndKeysInOneReadLoseNoKey) {
  const struct {
    std::string typed, reply;
  } cases[] = {{"\x1b" "4711\r", "10RF01=144711"}, {"\x1bS47\r", "10RF01=13S47"}, {"\x1b\x1b[D1\r", "10RF01=111"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.substr(1));
    Show(kForm);
    terminal->Type(c.typed);
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{c.reply});
  }
}

class EscapeKeysSpread : public EscapeKeys, public ::testing::WithParamInterface<int> {};

TEST_P(EscapeKeysSpread, KeysAfterAnUnknownKeyInLaterReadsReachTheHost) {
  const std::chrono::milliseconds gap(GetParam());
  std::vector<std::string> keys = kUnknownKeys;
  keys.push_back("\x1b");  // Esc: alone at the end of its read
  for (const auto& key : keys) {
    SCOPED_TRACE(key.substr(1));
    Show(kForm);
    TypeSpread({key, "4", "7", "1", "1", "\r"}, gap);
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF01=144711"});
  }
  // The unknown key itself split over reads.
  Show(kForm);
  TypeSpread({"\x1b[", "2~", "4", "711", "\r"}, gap);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF01=144711"});
}

INSTANTIATE_TEST_SUITE_P(Gaps, EscapeKeysSpread, ::testing::Values(10, 150, 400));

// A password field has the cursor while every kind of escape data is typed.
class EscapeSecrets : public EscapeKeys, public ::testing::WithParamInterface<int> {
 protected:
  EscapeSecrets() : EscapeKeys({{"QUILLMARK_TRACE_LEVEL", std::to_string(GetParam())}}) {}
};

TEST_P(EscapeSecrets, APasswordTypedAfterEscNeverReachesTheTrace) {
  Show("Hd0f0005User:i106C@4f2204PIN:i326K@6");
  terminal->Type("ab\t");
  ASSERT_TRUE(terminal->WaitFor([](const auto& s) { return s.CursorRow() == 3; }));
  terminal->Type("\x1bZq");  // Esc: dropped, then Zq
  terminal->Pump(50ms);
  terminal->Type("\x1b");  // Esc alone ...
  terminal->Pump(50ms);
  terminal->Type("Wk");  // ... then the password goes on
  terminal->Pump(50ms);
  terminal->Type("\x1b[2~Zq");  // Insert, then more of it
  terminal->Pump(50ms);
  terminal->Type("\x1b[9");  // never completes: dropped after half a second
  terminal->Pump(700ms);
  terminal->Type("\x1bOk");  // ESC O and one byte
  ASSERT_TRUE(terminal->WaitForText(3, 7, "******"));
  terminal->Type("\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF03=12ab=36ZqWkZq"});
  // The escape data was traced, masked.
  for (const char* masked : {"discarded [%027] !!!!", "discarded [%027[**] !!!!", "discarded [%027[*] !!!!",
                             "discarded [%027O*] !!!!"})
    EXPECT_TRUE(server.WaitForTrace(masked)) << masked;
  const std::string trace = server.TraceWithoutItsFolder();
  for (const char* secret : {"Zq", "qW", "Wk", "kZ", "[9", "Ok", "%027Z", "%027[2~Z", "%090", "%113", "%087", "%107",
                             "%057"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Levels, EscapeSecrets, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace e2e
