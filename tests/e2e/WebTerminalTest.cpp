// Web terminals on the real server, as a page's WebSocket sees them: the
// token, the screen model and its numbered changes, keys that reach the
// host as a telnet terminal's do, takeover, and the guards (lock-out,
// message size, key rate, Host and Origin).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <algorithm>
#include <iterator>
#include <regex>
#include <thread>


#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"
#include "e2e/ToolProcess.h"
#include "e2e/WebPage.h"
#include "e2e/WebSocketClient.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

namespace json = boost::json;

// Item number (field 1, four places) and quantity (field 3, three places, digits only).
const std::string kForm = "Hd0f0005Item:i106C@4f2204Qty:i326c@3f4307F3=EXIT";

WebSocketClient::Options From(const std::string& address) {
  WebSocketClient::Options options;
  options.from = address;
  return options;
}

WebSocketClient::Options Named(const std::string& host, const std::string& origin) {
  WebSocketClient::Options options;
  options.host = host;
  options.origin = origin;
  return options;
}

// Applies what comes until `done` holds.
template <class Done>
bool Follow(WebSocketClient& page, PageScreen& screen, Done done) {
  const auto end = Clock::now() + 5000ms;
  while (!done(screen)) {
    if (Clock::now() >= end) return false;
    const std::string message = page.Next(200ms);
    if (!message.empty()) screen.Apply(message);
  }
  return true;
}

// A page on terminal 1 and a telnet terminal on terminal 10, both shown
// the form: the same keys from each (typed into the field, Tab, a digit,
// F3 as its tap spot sends it) give the host the same reply, and the page
// shows what the telnet terminal shows.
void TypeBesideTelnet(WebSocketClient& page, PageScreen& screen, TerminalClient& telnet, HostClient& host) {
  for (int id : {1, 10}) host.SendFrame(id, kForm);
  ASSERT_TRUE(telnet.WaitForText(1, 7, "...."));
  ASSERT_TRUE(Follow(page, screen, [](const PageScreen& s) { return s.lines.size() == 16 && s.lines[0].substr(0, 10) == "Item: ...."; }));
  EXPECT_EQ(screen.lines[3].substr(0, 7), "F3=EXIT");
  EXPECT_EQ(screen.row, 1);
  EXPECT_EQ(screen.col, 7);
  // The fields: where the device's own input goes, digits only for the quantity.
  ASSERT_EQ(screen.fields.size(), 2u);
  EXPECT_EQ(json::serialize(screen.fields[0]),
            "{\"id\":1,\"row\":1,\"col\":7,\"length\":4,\"numeric\":false,\"password\":false,\"current\":true}");
  EXPECT_EQ(screen.fields[1].as_object().at("numeric").as_bool(), true);
  EXPECT_EQ(screen.Key("F3"), "\x1bOR");
  const std::vector<std::string> keys = {"12", screen.Key("Tab"), "5", screen.Key("F3")};
  for (const std::string& k : keys) {
    page.Send(KeysMessage(k));
    telnet.Type(k);
    if (k == "12") {
      ASSERT_TRUE(Follow(page, screen, [](const PageScreen& s) { return s.lines[0].substr(6, 4) == "12.."; }));
    }
  }
  // One reply from each, the same but for the terminal number.
  std::string fromPage, fromTelnet;
  for (const std::string& f : host.Frames(2))
    (f.rfind("10", 0) == 0 ? fromTelnet : fromPage) = f.substr(f.rfind("10", 0) == 0 ? 2 : 1);
  EXPECT_EQ(fromPage.substr(0, 2), "RF");
  EXPECT_EQ(fromPage, fromTelnet);
  // The page's screen is the telnet terminal's, row by row.
  ASSERT_TRUE(telnet.WaitForText(16, 1, "LOCK-H"));
  ASSERT_TRUE(Follow(page, screen, [](const PageScreen& s) { return s.lines[15].substr(0, 6) == "LOCK-H"; }));
  for (int r = 1; r <= 16; ++r) EXPECT_EQ(screen.lines[r - 1], telnet.screen.RowText(r)) << "row " << r;
  EXPECT_FALSE(screen.gap);
}

class WebTerminal : public ::testing::Test {
 protected:
  WebTerminal()
      : webPort(FreePort()),
        adminPort(FreePort()),
        server(Settings("Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n"
                        "Map2 = \"0.0.0.1,0.0.0.1,1,4,False,16,40,VT220\"\n"
                        "Map3 = \"0.0.0.2,0.0.0.2,5,6,True,16,40,VT220\"\n") +
               "WebPort = " + std::to_string(webPort) + "\nWebDevices = \"" + dir.File("web_devices") + "\"\n" +
               "AdminPort = " + std::to_string(adminPort) + "\n") {}

  void SetUp() override {
    std::ofstream(dir.File("web_devices")) << "# enrolled web terminals\n";
    ASSERT_TRUE(server.StartReady());
    ASSERT_TRUE(WaitForPort(webPort, 5000ms));
    host = server.ReadyHost();
    // Enrolled while the server runs: it knows the device at once.
    device = Enroll(server.SettingsPath(), "1 --name dock-1");
    ASSERT_FALSE(device.empty());
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  // A page in session on the device's terminal, drawn whole.
  std::unique_ptr<WebSocketClient> Page(PageScreen& screen, const std::string& token,
                                        const std::string& from = "127.0.0.1") {
    WebSocketClient::Options options;
    options.from = from;
    auto page = std::make_unique<WebSocketClient>(webPort, options);
    EXPECT_EQ(page->Status(), 101);
    page->Send(TokenMessage(token));
    EXPECT_TRUE(screen.Apply(page->NextWith("\"screen\"")));
    return page;
  }

  quillmark::testing::TempDir dir;
  int webPort;
  int adminPort;
  Server server;
  HostClient host;
  std::string device;
};

TEST_F(WebTerminal, ThePageDrawsTheFormAndItsKeysReachTheHostAsATelnetTerminals) {
  PageScreen screen;
  auto page = Page(screen, device);
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"1I"});
  EXPECT_TRUE(server.WaitForTrace("Terminal link: web from 127.0.0.1, device dock-1"));
  // The same keys from a telnet terminal of the same keymap and size.
  TerminalClient telnet(server.TelnetPort(), "127.0.0.10");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"10I"});
  TypeBesideTelnet(*page, screen, telnet, host);
  if (HasFatalFailure()) return;
  // Enter after the host's answer: the same reply from both.
  for (int id : {1, 10}) host.SendFrame(id, "Hu10");
  ASSERT_TRUE(Follow(*page, screen, [](const PageScreen& s) { return s.lines[15].substr(0, 6) != "LOCK-H"; }));
  ASSERT_TRUE(telnet.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
  page->Send(KeysMessage(screen.Key("Enter")));
  telnet.Type("\r");
  EXPECT_EQ(host.Frames(2), (std::vector<std::string>{"1RF03", "10RF03"}));
  // The console and the metrics name the link.
  EXPECT_NE(server.Trace().find("TerminalID 1 connected from 127.0.0.1."), std::string::npos);
  ConsoleClient console(adminPort);
  const std::string sessions = console.Get("/api/sessions").body;
  EXPECT_NE(sessions.find("\"transport\":\"web\",\"identity\":\"dock-1\""), std::string::npos) << sessions;
  EXPECT_EQ(console.Metrics()["quillmark_terminal_links{transport=\"web\"}"], 1);
  EXPECT_EQ(server.Trace().find(device), std::string::npos) << "the trace names the device, never its token";
}

TEST_F(WebTerminal, AGapIsFilledByTheWholeScreenOnRequest) {
  PageScreen screen;
  auto page = Page(screen, device);
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"1I"});
  host.SendFrame(1, kForm);
  ASSERT_TRUE(Follow(*page, screen, [](const PageScreen& s) { return s.lines[0].substr(0, 5) == "Item:"; }));
  const int64_t seq = screen.seq;
  page->Send("{\"resend\":true}");
  const std::string whole = page->NextWith("\"screen\"");
  PageScreen again;
  ASSERT_TRUE(again.Apply(whole));
  EXPECT_EQ(again.seq, seq + 1);
  EXPECT_EQ(again.lines, screen.lines);
  // Changes go on from the whole screen's number.
  page->Send(KeysMessage("7"));
  ASSERT_TRUE(Follow(*page, again, [](const PageScreen& s) { return s.lines[0].substr(6, 4) == "7..."; }));
  EXPECT_FALSE(again.gap);
  EXPECT_EQ(again.seq, seq + 2);
  // The replay rebuilds the web terminal's screen from the trace, as any
  // terminal's: from the VT100 bytes the same screen would have had.
  server.Stop();
  const ToolResult replay = RunTool({QUILLMARK_REPLAY_BINARY, "--terminal", "1", server.TracePath()}, "");
  ASSERT_EQ(replay.status, 0) << replay.err;
  std::string expected;
  for (const std::string& line : again.lines) expected += line + "\n";
  EXPECT_EQ(replay.out, expected);
  ASSERT_TRUE(server.StartReady());  // for TearDown
}

TEST_F(WebTerminal, ASecondPageWithTheDeviceTokenTakesTheSessionOver) {
  const std::string token = Enroll(server.SettingsPath(), "5 --name truck-5");
  PageScreen first, second;
  auto one = Page(first, token, "127.0.0.21");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"5I"});
  host.SendFrame(5, kForm);
  ASSERT_TRUE(Follow(*one, first, [](const PageScreen& s) { return s.lines[0].substr(0, 5) == "Item:"; }));
  one->Send(KeysMessage("42"));
  ASSERT_TRUE(Follow(*one, first, [](const PageScreen& s) { return s.lines[0].substr(6, 4) == "42.."; }));
  // From another address: the device, not the address, holds the ID; the
  // persistent session comes back with what was typed.
  auto two = Page(second, token, "127.0.0.22");
  EXPECT_TRUE(one->ClosedWithin(5000ms));
  EXPECT_EQ(second.lines[0].substr(0, 10), "Item: 42..");
  EXPECT_TRUE(host.FramesFor(300ms).empty()) << "a kept session is not new to the host";
}

TEST_F(WebTerminal, ATokenIsCheckedAndGuessingLocksTheAddressOut) {
  struct Case {
    std::string first;
    std::string why;
  };
  for (const Case& c : {Case{TokenMessage("not-a-token"), "a wrong token"}, Case{"{\"keys\":\"1\"}", "no token"},
                        Case{"nonsense", "not JSON"}}) {
    WebSocketClient page(webPort, From("127.0.0.31"));
    ASSERT_EQ(page.Status(), 101) << c.why;
    page.Send(c.first);
    EXPECT_EQ(page.Next(), "{\"error\":\"not enrolled\"}") << c.why;
    EXPECT_TRUE(page.ClosedWithin(5000ms)) << c.why;
    EXPECT_EQ(page.CloseCode(), 4001) << c.why;
  }
  EXPECT_TRUE(server.WaitForTrace("Terminal link refused: web from 127.0.0.31: not enrolled"));
  EXPECT_EQ(server.Trace().find("not-a-token"), std::string::npos);
  for (int i = 3; i < 10; ++i) {
    WebSocketClient page(webPort, From("127.0.0.31"));
    page.Send(TokenMessage("guess" + std::to_string(i)));
    EXPECT_TRUE(page.ClosedWithin(5000ms));
  }
  EXPECT_TRUE(server.WaitForTrace("Address 127.0.0.31 gave too many wrong web terminal tokens"));
  // Locked out now, even with the right token; another address is not.
  WebSocketClient locked(webPort, From("127.0.0.31"));
  EXPECT_EQ(locked.Status(), 429);
  PageScreen screen;
  auto page = Page(screen, device, "127.0.0.32");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"1I"});
}

// An ID a device line names is the device's: a telnet terminal whose
// address maps to it is refused, before it is in use and after.
TEST_F(WebTerminal, ADevicesIdIsNeverATelnetTerminals) {
  const std::string token = Enroll(server.SettingsPath(), "12 --name picker-12");
  std::unique_ptr<WebSocketClient> page;
  PageScreen screen;
  for (const bool inUse : {false, true}) {
    if (inUse) {
      page = Page(screen, token);
      ASSERT_EQ(host.Frames(1), std::vector<std::string>{"12I"});
    }
    TerminalClient telnet(server.TelnetPort(), "127.0.0.12");
    EXPECT_TRUE(telnet.WaitForText(1, 1, "NO ACCESS ALLOWED")) << inUse;
    EXPECT_TRUE(telnet.connection.ClosedWithin(5000ms));
    EXPECT_TRUE(server.WaitForTrace("Unable to map a Terminal ID for this IP Address. 127.0.0.12: its ID 12 is "
                                    "named by the web terminal device line 3 of " + dir.File("web_devices") + "."));
    if (inUse) {
      EXPECT_TRUE(page->Open()) << "the device keeps its session";
    }
  }
  // The other IDs of the range are the addresses' as before.
  TerminalClient other(server.TelnetPort(), "127.0.0.13");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"13I"});
}

TEST_F(WebTerminal, ATokenWithoutAFreeIdGetsTheNoAccessText) {
  const std::string token = Enroll(server.SettingsPath(), "99");
  ASSERT_FALSE(token.empty());
  WebSocketClient page(webPort);
  page.Send(TokenMessage(token));
  EXPECT_EQ(page.Next(), "{\"error\":\"no access\",\"text\":\"NO ACCESS ALLOWED\"}");
  EXPECT_TRUE(page.ClosedWithin(5000ms));
  EXPECT_EQ(page.CloseCode(), 4003);
}

TEST_F(WebTerminal, AnOversizedMessageOrAKeyFloodEndsTheLink) {
  {
    PageScreen screen;
    auto page = Page(screen, device);
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{"1I"});
    page->Send(KeysMessage(std::string(4100, '1')));
    EXPECT_TRUE(page->ClosedWithin(5000ms));
    EXPECT_EQ(page->CloseCode(), 1009);
    EXPECT_EQ(host.Frames(2), (std::vector<std::string>{"1A", "1RF\xFD" "0"}));
  }
  PageScreen screen;
  auto page = Page(screen, device);
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"1I"});
  // A hundred in a second are taken; the hundred and first ends the link.
  for (int i = 0; i < 101 && page->Open(); ++i) page->Send(KeysMessage("\x1b[A"));
  EXPECT_TRUE(page->ClosedWithin(5000ms));
  EXPECT_TRUE(server.WaitForTrace("sent more than 100 key messages in a second: closed."));
  EXPECT_EQ(host.Frames(2), (std::vector<std::string>{"1A", "1RF\xFD" "0"}));
}

TEST_F(WebTerminal, TheSocketIsForTheTerminalsOwnAddressAndPageOnly) {
  const std::string own = "127.0.0.1:" + std::to_string(webPort);
  struct Case {
    WebSocketClient::Options options;
    int status;
  };
  for (const Case& c : {Case{Named("evil.example:" + std::to_string(webPort), ""), 403},
                        Case{Named("", "http://evil.example"), 403},
                        Case{Named("", "https://" + own), 403},
                        Case{Named("", "http://" + own), 101},
                        Case{Named("", ""), 101}}) {
    WebSocketClient page(webPort, c.options);
    EXPECT_EQ(page.Status(), c.status) << c.options.host << " " << c.options.origin;
  }
}

// One address holds at most 32 connections of any kind (requests not yet
// sent, WebSockets): beyond them it is answered 429, beyond twice as many
// closed unanswered, and the trace says so at most once a second.
TEST_F(WebTerminal, OneAddressCannotTakeThePortFromTheOthers) {
  constexpr size_t kPerAddress = 32;
  const std::string from = "127.0.0.41";
  std::vector<std::unique_ptr<WebSocketClient>> sockets;
  std::vector<Connection> silent;
  for (size_t i = 0; i < kPerAddress; ++i) {
    if (i % 2) {
      sockets.push_back(std::make_unique<WebSocketClient>(webPort, From(from)));
      ASSERT_EQ(sockets.back()->Status(), 101) << i;
    } else {
      silent.emplace_back(webPort, from);
      ASSERT_TRUE(silent.back().Open()) << i;
    }
  }
  const auto firstRefusal = Clock::now();
  struct Case {
    bool upgrade;
    std::string from;
    int status;
  };
  for (const Case& c : {Case{true, from, 429}, Case{false, from, 429}, Case{true, "127.0.0.42", 101},
                        Case{false, "127.0.0.42", 200}, Case{true, from, 429}}) {
    if (c.upgrade) {
      EXPECT_EQ(WebSocketClient(webPort, From(c.from)).Status(), c.status) << c.from;
      continue;
    }
    Connection http(webPort, c.from);
    http.Send("GET /t/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(http.ReadUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(http.Received().substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.from;
    if (c.status == 429) {
      EXPECT_NE(http.Received().find("Retry-After: 1"), std::string::npos) << http.Received();
    }
  }
  // Past twice the bound a connection is closed before anything is read.
  for (size_t i = 0; i < kPerAddress; ++i) silent.emplace_back(webPort, from);
  const auto lastRefusal = Clock::now();
  Connection beyond(webPort, from);
  EXPECT_TRUE(beyond.ClosedWithin(5000ms));
  EXPECT_EQ(beyond.Received(), "");
  ASSERT_TRUE(server.WaitForTrace("Web terminal connections beyond 32 from one address or 4096 in all: 1 refused, the "
                                  "last from 127.0.0.41."));
  // At most one line a second, counting every refusal since the last.
  const std::string trace = server.Trace();
  const std::regex line("Web terminal connections beyond 32 from one address or 4096 in all: ([0-9]+) refused");
  size_t lines = 0;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line); it != std::sregex_iterator(); ++it) ++lines;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lastRefusal - firstRefusal).count();
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << trace;
  // A place given back is taken again.
  silent.clear();
  sockets.clear();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    admitted = WebSocketClient(webPort, From(from)).Status() == 101;
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted);
}

// The web port is handed over in a live upgrade; the page's link, whose
// state is Beast's, closes as a dropped one, and the page comes back to the
// successor and finds its persistent session as it was.
TEST_F(WebTerminal, ALiveUpgradeKeepsThePortAndThePageFindsItsSessionAgain) {
  const std::string token = Enroll(server.SettingsPath(), "5 --name truck-5");
  PageScreen before;
  auto page = Page(before, token);
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"5I"});
  host.SendFrame(5, kForm);
  ASSERT_TRUE(Follow(*page, before, [](const PageScreen& s) { return s.lines[0].substr(0, 5) == "Item:"; }));
  page->Send(KeysMessage("31"));
  ASSERT_TRUE(Follow(*page, before, [](const PageScreen& s) { return s.lines[0].substr(6, 4) == "31.."; }));

  const pid_t predecessor = server.Pid();
  ::kill(predecessor, SIGUSR2);
  ASSERT_TRUE(server.WaitForTrace("Upgraded from PID " + std::to_string(predecessor)));
  std::smatch m;
  const std::string trace = server.Trace();
  ASSERT_TRUE(std::regex_search(trace, m, std::regex("Upgrade to PID ([0-9]+) started\\.")));
  EXPECT_EQ(server.HandedTo(static_cast<pid_t>(std::stoi(m[1]))), 0);
  EXPECT_TRUE(page->ClosedWithin(5000ms));
  PageScreen after;
  auto again = Page(after, token);
  EXPECT_EQ(after.lines, before.lines);
  EXPECT_EQ(server.Trace().find("cannot listen", trace.size()), std::string::npos);
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(WebEnrol, ExitsTwoOnAUsageErrorAndOneWhenTheFileCannotBeWritten) {
  quillmark::testing::TempDir dir;
  std::ofstream(dir.File("settings.toml")) << "WebPort = 8443\nWebDevices = \"" << dir.File("sub/web_devices") << "\"\n"
                                           << "Map1 = \"0.0.0.1,0.0.0.1,1,9,False,16,40,VT220\"\n";
  ::setenv("QUILLMARK_SETTINGS", dir.File("settings.toml").c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--enroll"}, 2, "--enroll needs a terminal ID"},
      {{"--enroll", "x7"}, 2, "'x7' is neither a terminal ID nor a range of IDs (N-M)"},
      {{"--enroll", "9-3"}, 2, "the range 9-3 ends before it begins"},
      {{"--enroll", "3", "--nam", "a"}, 2, "after the IDs only --name NAME may follow"},
      {{"--enroll", "3", "--name", "a\"b"}, 2, "may not be empty nor hold quotes"},
      {{"--enroll", "3", "--name", "dock 3"}, 0, "serves this machine only"},
      {{"--enroll", "4-6"}, 0, ""},
      {{"--enroll", "40"}, 0, "no Map entry holds ID 40"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{QUILLMARK_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunTool(argv, "");
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find("http://127.0.0.1:8443/t/#token="), std::string::npos) << r.out;
    }
  }
  std::ifstream in(dir.File("sub/web_devices"));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find("terminal-ids=\"3\" token-sha256="), std::string::npos);
  EXPECT_NE(text.find(" name=\"dock 3\"\n"), std::string::npos);
  EXPECT_NE(text.find("terminal-ids=\"4-6\" token-sha256="), std::string::npos);
  // A file that cannot be written: exit 1, with the file named.
  std::ofstream(dir.File("settings.toml")) << "WebDevices = \"" << dir.File("settings.toml/web_devices") << "\"\n";
  const ToolResult r = RunTool({QUILLMARK_BINARY, "--enroll", "3"}, "");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(dir.File("settings.toml")), std::string::npos) << r.err;
  ::unsetenv("QUILLMARK_SETTINGS");
}

std::string MakeCertificate(const quillmark::testing::TempDir& dir, const std::string& name) {
  return Output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=quillmark "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir.File(name + ".key") + " -out " + dir.File(name + ".crt"));
}

// With WebCertificate and WebKey the port serves HTTPS only: enrolment
// gives an https address, the page and its WebSocket work over TLS, and
// the keys reach the host as a telnet terminal's do.
TEST(WebTerminalTls, OverHttpsThePageAndItsSocketWorkAsOverPlainHttp) {
  quillmark::testing::TempDir dir;
  ASSERT_NE(MakeCertificate(dir, "web").find("----"), std::string::npos);
  std::ofstream(dir.File("web_devices")) << "";
  const int webPort = FreePort();
  const std::string port = std::to_string(webPort);
  Server server(Settings("Map1 = \"127.0.0.10,127.0.0.19,10,19,False,16,40,VT220\"\n"
                         "Map2 = \"0.0.0.1,0.0.0.1,1,4,False,16,40,VT220\"\n") +
                "WebPort = " + port + "\nWebDevices = \"" + dir.File("web_devices") + "\"\nWebCertificate = \"" +
                dir.File("web.crt") + "\"\nWebKey = \"" + dir.File("web.key") + "\"\n");
  ASSERT_TRUE(server.StartReady());
  ASSERT_TRUE(WaitForPort(webPort, 5000ms));
  HostClient host = server.ReadyHost();
  EXPECT_TRUE(server.WaitForTrace("Listening for web terminals (HTTPS) on 127.0.0.1 Port " + port));
  const std::string enrolled =
      Output("QUILLMARK_SETTINGS='" + server.SettingsPath() + "' " + QUILLMARK_BINARY + " --enroll 1 --name dock-1");
  EXPECT_NE(enrolled.find("https://"), std::string::npos) << enrolled;
  EXPECT_NE(enrolled.find(":" + port + "/t/#token="), std::string::npos) << enrolled;
  const std::string token = Enroll(server.SettingsPath(), "1 --name dock-1");
  ASSERT_FALSE(token.empty());

  // The page and its script, from a server whose certificate is checked.
  const std::string curl = "curl -s --max-time 5 --cacert " + dir.File("web.crt") + " ";
  EXPECT_NE(Output(curl + "https://127.0.0.1:" + port + "/t/").find("<title>Quillmark terminal</title>"),
            std::string::npos);
  EXPECT_EQ(Output(curl + "-o /dev/null -w '%{http_code}' https://127.0.0.1:" + port + "/t/app.js"), "200");
  // Plain HTTP and a plain WebSocket find no server there.
  EXPECT_EQ(Output("curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/t/"), "000");
  EXPECT_EQ(WebSocketClient(webPort).Status(), 0);

  WebSocketClient::Options secure;
  secure.trusted = dir.File("web.crt");
  secure.origin = "https://127.0.0.1:" + port;
  WebSocketClient page(webPort, secure);
  ASSERT_EQ(page.Status(), 101);
  page.Send(TokenMessage(token));
  PageScreen screen;
  ASSERT_TRUE(screen.Apply(page.NextWith("\"screen\"")));
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"1I"});
  EXPECT_TRUE(server.WaitForTrace("Terminal link: web from 127.0.0.1, device dock-1"));
  TerminalClient telnet(server.TelnetPort(), "127.0.0.10");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"10I"});
  TypeBesideTelnet(page, screen, telnet, host);
  // An Origin of the plain scheme is another site's on an HTTPS port.
  secure.origin = "http://127.0.0.1:" + port;
  EXPECT_EQ(WebSocketClient(webPort, secure).Status(), 403);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
