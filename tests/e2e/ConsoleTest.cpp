// The operator's console on the real server: the screens it shows against
// what the terminals show, its counts against what the test did, control of
// sessions, and who may use it.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kMap = R"(Map1 = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT220"
Map2 = "127.0.0.20,127.0.0.29,20,29,True,16,40,VT220"
)";

std::string ConsoleSettings(int port, std::string_view more) {
  return Settings(kMap) + "AdminPort = " + std::to_string(port) + "\n" + std::string(more);
}

// Title, an entry field, a password field, a right-justified reverse field
// and two fixed fields.
const std::string kForm = "Hf0003Tit" "i111C08" "i221K08" "i331S05" "f4505Fixed" "f5604Bold";

class OperatorsConsole : public ::testing::Test {
 protected:
  explicit OperatorsConsole(std::string_view more = "AdminControl = true\n")
      : port(FreePort()), server(ConsoleSettings(port, more)), console(port) {}
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
    ASSERT_TRUE(WaitForPort(port, 3000ms));
    host = server.ReadyHost();
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  std::unique_ptr<TerminalClient> Connect(const std::string& from, const std::string& announced) {
    auto t = std::make_unique<TerminalClient>(server.TelnetPort(), from);
    EXPECT_TRUE(t->Open());
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{announced});
    return t;
  }

  // The console's screen of `id` and the terminal's agree within a second.
  std::string Agree(int id, TerminalClient& t) {
    std::string last;
    const auto end = Clock::now() + 1000ms;
    while (Clock::now() < end) {
      t.Pump(20ms);
      HttpAnswer answer = console.Get("/api/sessions/" + std::to_string(id) + "/screen");
      if (answer.status != 200) return "status " + std::to_string(answer.status);
      last = ScreenDifferences(answer.Json(), t.screen);
      if (last.empty()) return "";
    }
    return last;
  }

  int port;
  Server server;
  ConsoleClient console;
  HostClient host;
};

TEST_F(OperatorsConsole, TheScreenIsTheTerminalsAfterEveryStep) {
  auto t = Connect("127.0.0.12", "12I");
  EXPECT_EQ(Agree(12, *t), "") << "first screen";
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"host", kForm},        {"keys", "ab"},         {"keys", "\t"},         {"keys", "hunter2"},
      {"keys", "\t"},         {"keys", "42"},         {"keys", "\r"},         {"host", "Ha05Hello"},
      {"keys", "x"},          {"keys", "\r"},         {"host", "Hh35Name?"},  {"keys", "ok"},
      {"keys", "\r"},         {"host", "HA04Wait"},   {"host", "Hd1f0005Page1"}, {"host", "HE"}};
  for (const auto& [who, what] : steps) {
    if (who == "host")
      host.SendFrame(12, what);
    else
      t->Type(what);
    host.FramesFor(50ms);
    EXPECT_EQ(Agree(12, *t), "") << "after " << who << " " << what;
  }
}

TEST_F(OperatorsConsole, ATerminalWatchedOnlyNowIsShownAsItIs) {
  auto t = Connect("127.0.0.13", "13I");
  host.SendFrame(13, kForm);
  ASSERT_TRUE(t->WaitForText(1, 1, "Tit"));
  t->Type("abc");
  ASSERT_TRUE(t->WaitForText(2, 2, "abc"));
  EXPECT_EQ(Agree(13, *t), "");
}

// The terminal comes back to a persistent session that waits for its host:
// the page is drawn again without the lock text, and the console follows.
TEST_F(OperatorsConsole, AReconnectedTerminalIsFollowed) {
  auto t = Connect("127.0.0.21", "21I");
  host.SendFrame(21, kForm);
  ASSERT_TRUE(t->WaitForText(1, 1, "Tit"));
  EXPECT_EQ(Agree(21, *t), "");
  t->Type("ab\r");
  EXPECT_EQ(host.Frames(1).size(), 1u);
  ASSERT_TRUE(t->WaitForText(16, 1, "LOCK-H"));
  EXPECT_EQ(Agree(21, *t), "");
  t->connection.Close();
  ASSERT_TRUE(server.WaitForTrace("is persistent: its session stays registered offline."));
  TerminalClient again(server.TelnetPort(), "127.0.0.21");
  ASSERT_TRUE(again.WaitForText(1, 1, "Tit"));
  EXPECT_EQ(Agree(21, again), "");
  EXPECT_EQ(again.screen.RowText(16).substr(0, 6), "      ");
}

TEST_F(OperatorsConsole, TypedPasswordCharactersAreNeverSent) {
  auto t = Connect("127.0.0.12", "12I");
  EXPECT_EQ(Agree(12, *t), "");
  host.SendFrame(12, kForm);
  t->Type("\thunter2");
  EXPECT_TRUE(t->WaitForText(3, 2, "*******."));
  EXPECT_EQ(Agree(12, *t), "");
  for (const char* target : {"/api/sessions/12/screen", "/api/sessions", "/api/hosts", "/metrics"})
    EXPECT_EQ(console.Get(target).body.find("hunter"), std::string::npos) << target;
}

TEST_F(OperatorsConsole, SessionsAndHostsAreListed) {
  auto a = Connect("127.0.0.12", "12I");
  auto b = Connect("127.0.0.15", "15I");
  host.SendFrame(15, "Hd2");
  host.FramesFor(100ms);
  const auto sessions = console.Get("/api/sessions").Json().as_array();
  ASSERT_EQ(sessions.size(), 2u);
  const auto& first = sessions[0].as_object();
  EXPECT_EQ(first.at("id").as_int64(), 12);
  EXPECT_EQ(first.at("address").as_string(), "127.0.0.12");
  EXPECT_TRUE(first.at("online").as_bool());
  EXPECT_FALSE(first.at("persistent").as_bool());
  EXPECT_EQ(first.at("keymap").as_string(), "VT220");
  EXPECT_EQ(first.at("rows").as_int64(), 16);
  EXPECT_EQ(first.at("cols").as_int64(), 40);
  EXPECT_EQ(first.at("host").as_string(), "");
  EXPECT_TRUE(first.at("locked").as_bool());
  EXPECT_EQ(first.at("page").as_int64(), 0);
  EXPECT_GE(first.at("idle_seconds").as_int64(), 0);
  EXPECT_EQ(first.at("connected_at").as_string().size(), 20u);  // 2026-12-22T10:02:46Z
  const auto& second = sessions[1].as_object();
  EXPECT_EQ(second.at("id").as_int64(), 15);
  EXPECT_EQ(second.at("host").as_string(), "127.0.0.1");
  EXPECT_FALSE(second.at("locked").as_bool());
  EXPECT_EQ(second.at("page").as_int64(), 2);
  const auto hosts = console.Get("/api/hosts").Json().as_array();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].at("address").as_string(), "127.0.0.1");
  EXPECT_EQ(hosts[0].at("sessions").as_int64(), 1);
  EXPECT_EQ(console.Get("/api/sessions/99/screen").status, 404);
}

TEST_F(OperatorsConsole, MetricsAgreeWithWhatHappened) {
  size_t toHosts = 6;    // the ready host's ping answer
  size_t fromHosts = 4;  // its ping
  auto framed = [](const std::vector<std::string>& frames) {
    size_t n = 0;
    for (const auto& f : frames) n += f.size() + 2;
    return n;
  };
  auto t = Connect("127.0.0.12", "12I");
  toHosts += 5;
  const std::string form = kForm;
  host.SendFrame(12, form);
  fromHosts += std::to_string(12).size() + form.size() + 2;
  ASSERT_TRUE(t->WaitForText(1, 1, "Tit"));
  t->Type("ab\r");
  const auto reply = host.Frames(1);
  toHosts += framed(reply);
  host.SendFrame(12, "H");
  fromHosts += 2 + 1 + 2;
  t->Pump(200ms);
  Connection refused = server.ConnectTerminal("127.0.0.99");
  EXPECT_TRUE(refused.ClosedWithin(3000ms));
  auto m = console.Metrics();
  EXPECT_EQ(m["quillmark_sessions{state=\"online\"}"], 1);
  EXPECT_EQ(m["quillmark_sessions{state=\"offline\"}"], 0);
  EXPECT_EQ(m["quillmark_hosts"], 1);
  EXPECT_EQ(m["quillmark_terminal_connections_total{result=\"accepted\"}"], 1);
  EXPECT_EQ(m["quillmark_terminal_connections_total{result=\"refused\"}"], 1);
  // The start's probe of the host port, then the ready host.
  EXPECT_EQ(m["quillmark_host_connections_total{result=\"accepted\"}"], 2);
  EXPECT_EQ(m["quillmark_replies_total"], 1);
  EXPECT_EQ(m["quillmark_host_response_seconds_count"], 1);
  EXPECT_EQ(m["quillmark_host_response_seconds_bucket{le=\"+Inf\"}"], 1);
  EXPECT_EQ(m["quillmark_host_response_seconds_bucket{le=\"10\"}"], 1);
  EXPECT_EQ(m["quillmark_bytes_total{direction=\"from_terminals\"}"], 3);
  EXPECT_EQ(m["quillmark_bytes_total{direction=\"to_terminals\"}"], t->Bytes().size() + refused.Received().size());
  EXPECT_EQ(m["quillmark_bytes_total{direction=\"to_hosts\"}"], toHosts);
  EXPECT_EQ(m["quillmark_bytes_total{direction=\"from_hosts\"}"], fromHosts);
  EXPECT_GT(m["process_resident_memory_bytes"], 0);
  EXPECT_GT(m["process_open_fds"], 0);
  EXPECT_GT(m["process_start_time_seconds"], 1.7e9);
}

TEST_F(OperatorsConsole, NobodyWatchingKeepsNoScreen) {
  auto t = Connect("127.0.0.12", "12I");
  EXPECT_EQ(console.Metrics()["quillmark_console_screens"], 0);
  EXPECT_EQ(console.Get("/api/sessions/12/screen").status, 200);
  EXPECT_EQ(console.Metrics()["quillmark_console_screens"], 1);
}

TEST_F(OperatorsConsole, KeysFromTheConsoleAreTypedAtTheTerminal) {
  auto t = Connect("127.0.0.12", "12I");
  host.SendFrame(12, kForm);
  ASSERT_TRUE(t->WaitForText(1, 1, "Tit"));
  ConsoleClient operatorsConsole(port, "127.0.0.70");
  EXPECT_EQ(operatorsConsole.Post("/api/sessions/12/keys", "xy").status, 204);
  EXPECT_TRUE(t->WaitForText(2, 2, "xy......"));
  EXPECT_TRUE(server.WaitForTrace("The console types 2 bytes at TerminalID 12 for the operator at 127.0.0.70"));
  EXPECT_EQ(console.Post("/api/sessions/12/keys", "\r").status, 204);
  const auto reply = host.Frames(1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].substr(0, 5), "12RF0");
  EXPECT_EQ(console.Post("/api/sessions/77/keys", "x").status, 404);
}

TEST_F(OperatorsConsole, EndingASessionTellsTheHost) {
  auto t = Connect("127.0.0.12", "12I");
  EXPECT_EQ(ConsoleClient(port, "127.0.0.71").Post("/api/sessions/12/end").status, 204);
  EXPECT_EQ(host.Frames(2), (std::vector<std::string>{"12A", std::string("12RF\xFD" "0")}));
  EXPECT_TRUE(server.WaitForTrace("The console ends the session of TerminalID 12 for the operator at 127.0.0.71"));
  EXPECT_TRUE(t->connection.ClosedWithin(3000ms));
  EXPECT_EQ(console.Get("/api/sessions").body, "[]");
}

// Online, End takes a persistent session offline as a dropped terminal
// does (no host told); offline, it ends it for good.
TEST_F(OperatorsConsole, EndingAPersistentSessionTakesItOfflineThenEndsItForGood) {
  auto t = Connect("127.0.0.22", "22I");
  EXPECT_EQ(console.Post("/api/sessions/22/end").status, 204);
  EXPECT_TRUE(t->connection.ClosedWithin(3000ms));
  EXPECT_EQ(host.FramesFor(300ms), std::vector<std::string>{});
  auto sessions = console.Get("/api/sessions").Json().as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].at("online").as_bool());
  EXPECT_EQ(sessions[0].at("address").as_string(), "");
  EXPECT_EQ(sessions[0].at("last_address").as_string(), "127.0.0.22");

  EXPECT_EQ(console.Post("/api/sessions/22/end").status, 204);
  EXPECT_EQ(host.Frames(2), (std::vector<std::string>{"22A", std::string("22RF\xFD" "0")}));
  EXPECT_EQ(console.Get("/api/sessions").body, "[]");
  EXPECT_EQ(console.Post("/api/sessions/22/end").status, 404);
  EXPECT_EQ(server.Trace().find("\tE\t"), std::string::npos) << "an error line";
  // The ID is free: the terminal comes back to a new session, announced.
  auto again = Connect("127.0.0.22", "22I");
  EXPECT_EQ(console.Get("/api/sessions").Json().as_array().size(), 1u);
}

TEST_F(OperatorsConsole, TheStartTimeIsInMillisecondsAndCountsAreWhole) {
  const std::string text = console.Get("/metrics").body;
  const size_t at = text.find("\nprocess_start_time_seconds ");
  ASSERT_NE(at, std::string::npos);
  const std::string value = text.substr(at + 28, text.find('\n', at + 1) - at - 28);
  ASSERT_EQ(value.size(), 14u) << value;  // 1712345678.042
  EXPECT_EQ(value[10], '.');
  const double started = std::stod(value);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(started, now);
  EXPECT_GT(started, now - 120);
  EXPECT_NE(text.find("\nquillmark_hosts 1\n"), std::string::npos);
  const size_t resident = text.find("\nprocess_resident_memory_bytes ") + 31;
  const std::string bytes = text.substr(resident, text.find('\n', resident) - resident);
  EXPECT_EQ(bytes.find_first_not_of("0123456789"), std::string::npos) << bytes;
}

// Several clients asking at once share builds and each gets the whole list.
TEST_F(OperatorsConsole, ListsAskedForAtOnceAreEachComplete) {
  auto a = Connect("127.0.0.12", "12I");
  auto b = Connect("127.0.0.22", "22I");
  std::vector<std::thread> askers;
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i)
    askers.emplace_back([&, i] { got[i] = ConsoleClient(port).Get("/api/sessions").body; });
  for (auto& asker : askers) asker.join();
  for (const std::string& list : got) {
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(boost::json::parse(list).as_array().size(), 2u) << list;
  }
}

TEST_F(OperatorsConsole, ForeignPagesAndNamesAreRefused) {
  auto t = Connect("127.0.0.12", "12I");
  // No mark of the console, another site's origin, or a name of its own.
  EXPECT_EQ(console.Request("POST", "/api/sessions/12/end").status, 403);
  EXPECT_EQ(console.Request("POST", "/api/sessions/12/end", "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(console.Request("GET", "/api/sessions", "", "", "evil.example:" + std::to_string(port)).status, 403);
  EXPECT_EQ(console.Request("GET", "/", "", "", "localhost:" + std::to_string(port)).status, 403);
  EXPECT_TRUE(host.FramesFor(200ms).empty());
  // The page's own origin is enough.
  EXPECT_EQ(console.Request("POST", "/api/sessions/12/keys",
                            "Origin: http://" + console.OwnHost() + "\r\n", "a").status, 204);
}

TEST_F(OperatorsConsole, ThePageAndHealthAreServed) {
  HttpAnswer page = console.Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("data-control=\"1\""), std::string::npos);
  EXPECT_EQ(page.body.find("http://"), std::string::npos) << "nothing fetched from elsewhere";
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_NE(page.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  HttpAnswer health = console.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(console.Get("/nothing").status, 404);
  EXPECT_EQ(console.Request("DELETE", "/api/sessions", "X-Quillmark-Console: 1\r\n").status, 405);
}

// A browser that asks and never reads gets no more than the socket holds,
// and is dropped; the console serves everyone else meanwhile.
TEST_F(OperatorsConsole, AClientThatDoesNotReadIsDropped) {
  Connection stuck(port);
  ASSERT_TRUE(stuck.Open());
  std::string asks;
  for (int i = 0; i < 3000; ++i) asks += "GET / HTTP/1.1\r\nHost: " + console.OwnHost() + "\r\n\r\n";
  stuck.Send(asks);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(console.Get("/healthz").status, 200);
  // Dropped once its answer has waited out the write limit.
  std::this_thread::sleep_for(11s);
  EXPECT_TRUE(stuck.ClosedWithin(5000ms));
  size_t answered = 0;
  for (size_t at = 0; (at = stuck.Received().find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++answered;
  EXPECT_LT(answered, 3000u);
  EXPECT_EQ(console.Get("/healthz").status, 200);
}

// The data of the last event of `kind` in a stream's bytes.
std::string LastEvent(const std::string& stream, const std::string& kind) {
  const std::string mark = "event: " + kind + "\ndata: ";
  const size_t at = stream.rfind(mark);
  if (at == std::string::npos) return {};
  const size_t from = at + mark.size();
  const size_t end = stream.find("\n\n", from);
  return end == std::string::npos ? std::string() : stream.substr(from, end - from);
}

TEST_F(OperatorsConsole, EventsCarryTheScreenAsItChangesAndTheLists) {
  auto t = Connect("127.0.0.12", "12I");
  Connection events(port);
  events.Send("GET /api/events?screen=12 HTTP/1.1\r\nHost: " + console.OwnHost() + "\r\n\r\n");
  ASSERT_TRUE(events.ReadUntil([](const std::string& r) {
    return r.find("event: screen") != std::string::npos && r.find("event: lists") != std::string::npos;
  }));
  EXPECT_EQ(events.Received().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(events.Received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(LastEvent(events.Received(), "lists").find("\"id\":12"), std::string::npos);
  host.SendFrame(12, kForm);
  const auto sent = Clock::now();
  ASSERT_TRUE(events.ReadUntil([](const std::string& r) { return LastEvent(r, "screen").find("Fixed") != std::string::npos; },
                               1000ms));
  EXPECT_LT(Clock::now() - sent, 1000ms);
  t->Type("ab");
  ASSERT_TRUE(events.ReadUntil([](const std::string& r) { return LastEvent(r, "screen").find("ab......") != std::string::npos; },
                               1000ms));
  ASSERT_TRUE(t->WaitForText(2, 2, "ab......"));
  t->Pump(100ms);
  EXPECT_EQ(ScreenDifferences(boost::json::parse(LastEvent(events.Received(), "screen")), t->screen), "");
  EXPECT_EQ(console.Post("/api/sessions/12/end").status, 204);
  EXPECT_TRUE(events.ReadUntil([](const std::string& r) { return r.find("event: gone") != std::string::npos; }, 1000ms));
}

class OperatorsConsoleWithoutControl : public OperatorsConsole {
 protected:
  OperatorsConsoleWithoutControl() : OperatorsConsole("") {}
};

TEST_F(OperatorsConsoleWithoutControl, EndAndKeysAreForbidden) {
  auto t = Connect("127.0.0.12", "12I");
  EXPECT_EQ(console.Post("/api/sessions/12/end").status, 403);
  EXPECT_EQ(console.Post("/api/sessions/12/keys", "x").status, 403);
  EXPECT_TRUE(host.FramesFor(200ms).empty());
  EXPECT_NE(console.Get("/").body.find("data-control=\"0\""), std::string::npos);
}

class OperatorsConsoleWithToken : public OperatorsConsole {
 protected:
  OperatorsConsoleWithToken() : OperatorsConsole("AdminToken = \"s3cret-s3cret-s3cret\"\nAdminControl = true\n") {}
};

TEST_F(OperatorsConsoleWithToken, EveryRequestNeedsTheToken) {
  EXPECT_EQ(console.Get("/healthz").status, 401);
  EXPECT_EQ(console.Get("/healthz", "Authorization: Bearer wrong\r\n").status, 401);
  EXPECT_EQ(console.Get("/healthz", "Authorization: Bearer s3cret-s3cret-s3cret\r\n").status, 200);
  HttpAnswer once = console.Get("/?token=s3cret-s3cret-s3cret");
  EXPECT_EQ(once.status, 200);
  EXPECT_EQ(once.headers["set-cookie"], "quillmark_token=s3cret-s3cret-s3cret; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(console.Get("/api/sessions", "Cookie: quillmark_token=s3cret-s3cret-s3cret\r\n").status, 200);
  EXPECT_EQ(console.Get("/api/sessions").body.find("s3cret"), std::string::npos);
  // The cookie alone does not change anything; the page's mark with it does.
  auto t = Connect("127.0.0.12", "12I");
  EXPECT_EQ(console.Request("POST", "/api/sessions/12/keys", "Cookie: quillmark_token=s3cret-s3cret-s3cret\r\n", "a").status, 403);
  EXPECT_EQ(console.Request("POST", "/api/sessions/12/keys",
                            "Cookie: quillmark_token=s3cret-s3cret-s3cret\r\nX-Quillmark-Console: 1\r\n", "a").status, 204);
}

TEST(OperatorsConsoleAddress, BeyondLoopbackWithoutATokenItIsNotOpened) {
  const int port = FreePort();
  Server server(ConsoleSettings(port, "AdminAddress = \"0.0.0.0\"\n"));
  ASSERT_TRUE(server.StartReady());
  EXPECT_TRUE(server.WaitForTrace("is not a loopback address and no AdminToken is set"));
  EXPECT_FALSE(WaitForPort(port, 300ms));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(OperatorsConsoleAddress, WithoutItsListenersTheServerIsNotHealthy) {
  const int port = FreePort();
  Server server(ConsoleSettings(port, ""));
  PortHolder holder(server.TelnetPort());
  ASSERT_TRUE(holder.Held());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitForPort(port, 3000ms));
  ConsoleClient console(port);
  HttpAnswer health = console.Get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(console.Get("/api/sessions").status, 500);
  EXPECT_EQ(server.Stop(), 1) << "closed after a listener failed";
}

TEST(OperatorsConsoleAddress, APortInUseIsReportedAndTheServerServesOn) {
  const int port = FreePort();
  PortHolder holder(port);
  ASSERT_TRUE(holder.Held());
  Server server(ConsoleSettings(port, ""));
  ASSERT_TRUE(server.StartReady());
  EXPECT_TRUE(server.WaitForTrace("The console cannot listen on 127.0.0.1:" + std::to_string(port) +
                                  ": Address already in use\n"));
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), "127.0.0.12");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"12I"});
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
