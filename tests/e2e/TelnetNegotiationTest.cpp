// TelnetNegotiation on the real server: the offer opens every terminal
// connection, the client's telnet commands never reach a field, and the
// inetutils telnet client works a form as a terminal does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <cstdio>
#include <thread>

#include "e2e/Harness.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// Two telnet WILL commands of three bytes each, for echo and for suppress go-ahead. They make the
// client stop echoing locally and send each key at once.
const std::string kOffer = "\xFF\xFB\x01\xFF\xFB\x03"s;
const std::string kMap = "Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n";
// Item number (field 1, four places) and quantity (field 3, three places).
const std::string kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";

// The server is created in Start and not in SetUp, because each test chooses whether negotiation
// is on. Every test calls Start before it connects a terminal.
class Negotiation : public ::testing::Test {
 protected:
  void Start(const std::string& settings) {
    server = std::make_unique<Server>(settings);
    ASSERT_TRUE(server->StartReady()) << server->Stderr();
    host = server->ReadyHost();
  }
  void TearDown() override {
    // A skipped test never called Start and has no server to stop.
    if (!server) return;
    EXPECT_EQ(server->Stop(), 0);
  }
  // Shows the form on the terminal that was announced as `id`.
  void ShowForm(int id, const std::function<bool()>& unlocked) {
    // Takes the announcement first, so the caller must not have read it. A failed ASSERT leaves
    // only this helper, not the test that called it. The callback does the waiting, since the form
    // may be on a TerminalClient or in a tmux pane.
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(id) + "I"});
    host.SendFrame(id, kForm);
    ASSERT_TRUE(unlocked());
  }
  std::unique_ptr<Server> server;
  HostClient host;
};

TEST_F(Negotiation, OffByDefaultNoTelnetCommandIsSent) {
  Start(Settings(kMap));
  TerminalClient terminal(server->TelnetPort(), "127.0.0.10");
  ASSERT_TRUE(terminal.WaitForText(16, 1, "LOCK-H"));
  // Gives a late command time to arrive before its absence is checked.
  terminal.Pump(100ms);
  EXPECT_EQ(terminal.Bytes().find('\xFF'), std::string::npos);
  // Without negotiation a CR NUL is two keys, as before.
  ShowForm(10, [&] { return terminal.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }); });
}

// Joined together, the writes are two DO answers, the key 1, a window size of 40 by 16 (0x28 and
// 0x10), then 2, Tab, 5, CR and NUL. Without the commands that leaves 12 in field 1, 5 in field 3
// and Enter. The s suffix keeps the NUL bytes, at which a plain literal would end.
TEST_F(Negotiation, TheOfferComesFirstAndCommandsNeverReachAField) {
  Start(Settings("TelnetNegotiation = true\n" + kMap));
  TerminalClient terminal(server->TelnetPort(), "127.0.0.10");
  ASSERT_TRUE(terminal.WaitForText(16, 1, "LOCK-H"));
  EXPECT_EQ(terminal.Bytes().substr(0, kOffer.size()), kOffer);
  EXPECT_EQ(terminal.Bytes().find('\xFF', kOffer.size()), std::string::npos) << "offered once";
  ShowForm(10, [&] { return terminal.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }); });
  // The client's answers, a window size and keys, with commands cut across
  // writes that arrive as reads of their own.
  const std::vector<std::string> writes = {"\xFF\xFD\x01\xFF"s, "\xFD\x03" "1\xFF"s, "\xFA\x1F\x00\x28\x00"s,
                                           "\x10\xFF\xF0" "2\t5\r"s, "\0"s};
  for (const std::string& w : writes) {
    terminal.Type(w);
    // The pause keeps TCP from joining two writes, so the server has to carry a half-read command
    // over to its next read.
    terminal.Pump(30ms);
  }
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF03=1212=315"});
  EXPECT_TRUE(host.FramesFor(200ms).empty()) << "the NUL after CR is no key";
}

TEST_F(Negotiation, ARefusedTerminalGetsTheOfferBeforeTheRefusal) {
  Start(Settings("TelnetNegotiation = true\n" + kMap));
  Connection refused(server->TelnetPort(), "127.0.0.99");
  ASSERT_TRUE(refused.ClosedWithin(3000ms));
  EXPECT_EQ(refused.Received().substr(0, kOffer.size()), kOffer);
  EXPECT_NE(refused.Received().find("NO ACCESS ALLOWED"), std::string::npos);
}

// The real inetutils telnet client in a tmux pane of its own tmux server.
class TmuxTelnet {
 public:
  // The process ID and port give each test its own tmux server. The pane has the 16 by 40 size of
  // the map entry, and -b sets the client's address, from which the terminal ID follows.
  TmuxTelnet(int port, const std::string& from)
      : socket_("quillmark-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port)) {
    Run("new-session -d -x 40 -y 16 'telnet -b " + from + " 127.0.0.1 " + std::to_string(port) + "'");
  }
  // Ends the pane and the telnet client in it. As a local of the test body, the object is gone
  // before TearDown stops the server.
  ~TmuxTelnet() { Run("kill-server"); }
  static bool Available() {
    return std::system("command -v tmux >/dev/null 2>&1 && command -v telnet >/dev/null 2>&1") == 0;
  }
  // The text passes through the shell unquoted, so spaces separate keys: "Tab 5 Enter" is three
  // keys, two of them by tmux name.
  void Keys(const std::string& keys) { Run("send-keys " + keys); }
  // Returns the visible text, or an empty string if tmux cannot be run, which the waits treat as
  // not there yet.
  std::string Pane() {
    std::string text;
    if (FILE* p = ::popen(Command("capture-pane -p").c_str(), "r")) {
      std::array<char, 512> buf;
      while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
      ::pclose(p);
    }
    return text;
  }
  bool WaitForPane(const std::string& part, std::chrono::milliseconds wait = 5000ms) {
    auto end = Clock::now() + wait;
    while (Pane().find(part) == std::string::npos) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  std::string Command(const std::string& args) const {
    // An own socket and an empty configuration keep the user's tmux sessions and settings out of
    // the test.
    return "env TERM=xterm tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null";
  }
  void Run(const std::string& args) {
    // The result is deliberately dropped; a command that failed shows up as a pane that never gets
    // the expected text.
    if (std::system(Command(args).c_str()) != 0) {
    }
  }
  std::string socket_;
};

TEST_F(Negotiation, TheTelnetClientWorksTheFormWithoutAnyStepOfItsOwn) {
  if (!TmuxTelnet::Available()) GTEST_SKIP() << "tmux and telnet are needed (scripts/bootstrap)";
  Start(Settings("TelnetNegotiation = true\n" + kMap));
  TmuxTelnet telnet(server->TelnetPort(), "127.0.0.10");
  ASSERT_TRUE(telnet.WaitForPane("LOCK-H")) << telnet.Pane();
  ShowForm(10, [&] { return telnet.WaitForPane("Item: ...."); });
  telnet.Keys("1 2");
  // A client that still echoed locally would show the digits twice.
  ASSERT_TRUE(telnet.WaitForPane("Item: 12..")) << "each key once:\n" << telnet.Pane();
  telnet.Keys("Tab 5 Enter");
  // The same reply as from the hand-made byte sequence above, now with a real client doing the
  // negotiation.
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF03=1212=315"}) << telnet.Pane();
  ASSERT_TRUE(telnet.WaitForPane("LOCK-H"));
  const std::string pane = telnet.Pane();
  EXPECT_NE(pane.find("Qty:  5.."), std::string::npos) << pane;
  for (const char* client : {"telnet>", "Escape character", "Connected to"})
    EXPECT_EQ(pane.find(client), std::string::npos) << client << " on the screen:\n" << pane;
}

}  // namespace
}  // namespace e2e
