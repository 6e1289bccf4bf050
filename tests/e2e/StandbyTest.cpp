// An active server and its standby on loopback: the standby follows every
// session over the replication link, and once the active is killed and the
// standby promoted, every terminal that connects again finds its screen as
// it left it and the host its replies.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>

#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"
#include "e2e/WebPage.h"
#include "e2e/WebSocketClient.h"

namespace e2e {
namespace {

const std::string kMap = R"(Map1 = "127.0.0.10,127.0.0.59,10,59,False,16,40,VT220"
Map2 = "127.0.0.60,127.0.0.69,60,69,True,16,40,VT220"
)";
// Item number (field 1, four places) and quantity (field 3, three places).
const std::string kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";

std::string Address(int id) { return "127.0.0." + std::to_string(id); }

class Standby : public ::testing::Test {
 protected:
  explicit Standby(std::map<std::string, std::string> env = {}, const std::string& activeExtra = "")
      : dir(MakeDir()),
        replicationPort(FreePort()),
        active(Settings(kMap) + activeExtra + Pair(dir + "/secret", 0) + "ReplicationPort = " +
                   std::to_string(replicationPort) + "\n",
               std::move(env)) {
    WriteSecret(dir + "/secret", "the pair's secret, at least 32 bytes long");
  }
  ~Standby() override {
    standby.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  static std::string MakeDir() {
    char templ[] = "/tmp/quillmark-standby-XXXXXX";
    return ::mkdtemp(templ);
  }
  static void WriteSecret(const std::string& path, const std::string& secret) {
    std::ofstream(path, std::ios::binary) << secret;
  }
  static std::string Pair(const std::string& secret, int graceSeconds) {
    std::string text = "ReplicationSecret = \"" + secret + "\"\n";
    if (graceSeconds > 0) text += "FailoverGraceSeconds = " + std::to_string(graceSeconds) + "\n";
    return text;
  }

  // A standby of the active with the same terminal and host ports.
  void StartStandby(const std::string& secret, int graceSeconds = 120, std::map<std::string, std::string> env = {},
                    const std::string& extra = "") {
    standby = std::make_unique<Server>("TelnetPort = " + std::to_string(active.TelnetPort()) +
                                       "\nBasePort = " + std::to_string(active.BasePort()) +
                                       "\nSessionInactivityTimeout = 0\n" + kMap + extra + Pair(secret, graceSeconds) +
                                       "StandbyOf = \"127.0.0.1:" + std::to_string(replicationPort) + "\"\n",
                                       std::move(env));
    ASSERT_TRUE(standby->Start());
  }

  TerminalClient& Connect(int id) {
    terminals[id] = std::make_unique<TerminalClient>(active.TelnetPort(), Address(id));
    TerminalClient& t = *terminals[id];
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(id) + "I"});
    EXPECT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
    host.SendFrame(id, kForm);
    EXPECT_TRUE(t.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
    return t;
  }

  // Two digest rounds after now: everything sent before has been applied
  // and compared. Returns how many sessions the last round found differing.
  std::string CaughtUp() {
    const size_t rounds = Count(standby->Trace(), "Digest round ");
    const auto end = Clock::now() + 10s;
    std::string trace;
    while (Clock::now() < end) {
      trace = standby->Trace();
      if (Count(trace, "Digest round ") >= rounds + 2) break;
      usleep(50000);
    }
    const std::regex round("Digest round [0-9]+: ([0-9]+) sessions differ");
    std::string last;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), round); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    return last;
  }

  std::string dir;
  int replicationPort;
  Server active;
  std::unique_ptr<Server> standby;
  HostClient host;
  std::map<int, std::unique_ptr<TerminalClient>> terminals;
};

TEST_F(Standby, ThePromotedStandbyGivesEveryTerminalItsScreenAndTheHostItsReplies) {
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  // A session that exists before the standby comes, and is in its whole state.
  Connect(10).Type("9");
  StartStandby(dir + "/secret", 8);
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 1 sessions."));
  EXPECT_TRUE(active.WaitForTrace("Standby connected from 127.0.0.1:"));
  // Asked too soon, while the active still holds the ports: it stays a
  // standby and follows what comes next as before.
  {
    const auto [refused, why] = Quillmark("--promote " + std::to_string(standby->Pid()));
    EXPECT_EQ(refused, 1) << why;
    EXPECT_NE(why.find("(TelnetPort)"), std::string::npos) << why;
    EXPECT_TRUE(standby->WaitForTrace("(TelnetPort). This server stays a standby."));
  }
  terminals[10]->Type("8");
  const std::vector<int> ids{11, 12, 13, 14, 15, 60, 61, 62, 63};
  for (const int id : ids) {
    TerminalClient& t = Connect(id);
    if (id % 2 == 0) {
      t.Type("12");  // typed, not yet sent
      ASSERT_TRUE(t.WaitForText(1, 7, "12.."));
    }
  }
  // One form sent and answered: the session moved on to the next field.
  terminals[13]->Type("4\r");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"13RF01=114"});
  host.SendFrame(13, "Hu10");
  for (auto& [id, t] : terminals) t->Pump(50ms);
  ASSERT_EQ(CaughtUp(), "0");
  // What it received is said once a round, with how late it was.
  const std::regex applied("\tReplication\tApplied ([0-9]+) changes since the last digest round; lag p50 ([0-9]+) us, "
                           "p99 ([0-9]+) us, max ([0-9]+) us\\.\n");
  const std::string trace = standby->Trace();
  std::smatch lag;
  ASSERT_TRUE(std::regex_search(trace, lag, applied));
  EXPECT_GT(std::stol(lag[1]), 0);
  EXPECT_LE(std::stol(lag[2]), std::stol(lag[3]));
  EXPECT_LE(std::stol(lag[3]), std::stol(lag[4]));
  std::map<int, std::vector<std::string>> before;
  for (auto& [id, t] : terminals) before[id] = Seen(t->screen);
  EXPECT_EQ(before[10][0].substr(0, 10), "Item: 98..");

  // The active's machine dies.
  const auto killed = Clock::now();
  ASSERT_EQ(active.Signal(SIGKILL, 3000ms), 128 + SIGKILL);
  terminals.clear();
  host.Close();
  const auto [status, printed] = Quillmark("--promote " + std::to_string(standby->Pid()));
  ASSERT_EQ(status, 0) << printed;
  EXPECT_EQ(printed, std::to_string(standby->Pid()) + "\n");
  EXPECT_TRUE(standby->WaitForTrace("Promoted: 10 sessions held, last change from the active "));
  ASSERT_TRUE(WaitForPort(active.BasePort(), 5000ms));
  host = HostClient(active.BasePort());
  host.SendFrame(0, "*");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});

  // Every terminal but 15 connects again and sees what it saw.
  for (auto& [id, seen] : before) {
    if (id == 15) continue;
    terminals[id] = std::make_unique<TerminalClient>(active.TelnetPort(), Address(id));
    TerminalClient& t = *terminals[id];
    EXPECT_TRUE(t.WaitFor([&](const auto& s) { return Seen(s) == seen; })) << "terminal " << id;
    EXPECT_EQ(Seen(t.screen), seen) << "terminal " << id;
    if (id == before.begin()->first)
      std::printf("From the kill to the first terminal drawn again: %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  }
  // No host hears of a session taken back.
  EXPECT_TRUE(host.FramesFor(200ms).empty());
  // Each field goes on where it was, and the reply reaches the host.
  for (auto& [id, t] : terminals) {
    t->Type("3\r");
    std::string value = id % 2 == 0 ? "RF01=13123" : "RF01=113";
    if (id == 10) value = "RF01=13983";
    const auto frames = host.Frames(1);
    ASSERT_EQ(frames.size(), 1u) << "terminal " << id;
    // 13 sent its item before: its reply is of the field it moved on to.
    if (id != 13) {
      EXPECT_EQ(frames[0], std::to_string(id) + value);
    } else {
      EXPECT_EQ(frames[0].substr(0, 4), "13RF");
    }
  }
  // A session not taken back ends after the grace, as a dropped one does.
  ASSERT_TRUE(standby->WaitForTrace("The failover's grace has ended: 1 sessions were not taken back.", 20000ms));
  const auto frames = host.Frames(1);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].substr(0, 3), "15A");
}

TEST_F(Standby, APeerWithoutTheSecretIsRefused) {
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  Connect(10);
  WriteSecret(dir + "/other", "another pair's secret, also 32 bytes long");
  StartStandby(dir + "/other");
  EXPECT_TRUE(active.WaitForTrace("Replication peer 127.0.0.1:"));
  EXPECT_TRUE(active.WaitForTrace("refused: it did not prove it holds the secret"));
  EXPECT_TRUE(standby->WaitForTrace("The link to the active at 127.0.0.1:" + std::to_string(replicationPort) +
                                    " could not be made: "));
  EXPECT_EQ(standby->Trace().find("Received the whole state"), std::string::npos);
  EXPECT_EQ(active.Trace().find("Standby connected"), std::string::npos);
  // It goes on trying, with a growing pause, and is refused each time.
  EXPECT_TRUE(active.WaitForTrace("refused", 5000ms));
  // An active is no standby: it is not promoted, and goes on serving.
  const auto [status, printed] = Quillmark("--promote " + std::to_string(active.Pid()));
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("it is not a standby"), std::string::npos) << printed;
  EXPECT_TRUE(active.Running());
  // A bad PID is a usage error.
  EXPECT_EQ(Quillmark("--promote x").first, 2);
}

TEST_F(Standby, TheStandbyOpensNoListenerButAConsoleThatOnlyShows) {
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  const int consolePort = FreePort();
  StartStandby(dir + "/secret", 120, {},
               "AdminPort = " + std::to_string(consolePort) + "\nAdminControl = true\n");
  ASSERT_TRUE(WaitForPort(consolePort, 5000ms));
  ConsoleClient console(consolePort);
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 0 sessions."));
  Connect(11).Type("5");
  ASSERT_EQ(CaughtUp(), "0");
  // A cluster manager's check sees it up; it shows the session and never acts on it.
  const auto health = console.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(console.Get("/api/sessions").Json().as_array().size(), 1u);
  EXPECT_EQ(console.Post("/api/sessions/11/end").status, 403);
  EXPECT_EQ(console.Post("/api/sessions/11/keys", "7").status, 403);
  ASSERT_EQ(CaughtUp(), "0");
  // Its own ports were never opened: only the active's answer there.
  EXPECT_EQ(active.Stop(), 0);
  EXPECT_FALSE(WaitForPort(active.TelnetPort(), 500ms));
  EXPECT_FALSE(WaitForPort(active.BasePort(), 500ms));
  EXPECT_EQ(standby->Trace().find("Listening on"), std::string::npos);
  EXPECT_TRUE(standby->Running());
}

class StandbyUnderRandomMix : public Standby, public ::testing::WithParamInterface<unsigned> {};

TEST_P(StandbyUnderRandomMix, EverySessionIsTheSameOnBoth) {
  const unsigned seed = GetParam();
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  StartStandby(dir + "/secret");
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 0 sessions."));
  const std::vector<int> ids{10, 11, 12, 60, 61, 62};
  for (const int id : ids) Connect(id);
  const std::vector<std::string> commands{kForm, "Hu10", "Ha09BAD ITEM!", "h34QTY?x", "Hc01", "Hb",
                                          "Hd1f0005Name:i106C@8", "Hs1", "Hs0", "HA", "Hm0107"};
  const std::vector<std::string> keys{"1", "2", "x", "\r", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1bOP",
                                      "\x1bOQ", "\x7f", "\t", "YES\r"};
  std::mt19937 random(seed);
  for (int step = 0; step < 400; ++step) {
    const int id = ids[random() % ids.size()];
    switch (random() % 8) {
      case 0:
      case 1: {
        std::string command = commands[random() % commands.size()];
        if (command[0] != 'H') command = "H" + command;
        host.SendFrame(id, command);
        break;
      }
      case 2:
        if (id >= 60 && terminals[id]) {
          // A persistent terminal goes away and comes back.
          terminals[id]->connection.Close();
          terminals[id].reset();
          ASSERT_TRUE(active.WaitForTrace("TerminalID " + std::to_string(id) + " is persistent", 5000ms));
          terminals[id] = std::make_unique<TerminalClient>(active.TelnetPort(), Address(id));
          break;
        }
        [[fallthrough]];
      default:
        if (terminals[id]) terminals[id]->Type(keys[random() % keys.size()]);
    }
    if (step % 20 == 0)
      for (auto& [n, t] : terminals)
        if (t) t->Pump(5ms);
  }
  host.FramesFor(200ms);
  ASSERT_EQ(CaughtUp(), "0") << "seed " << seed;
  EXPECT_EQ(standby->Trace().find("differs from the active's"), std::string::npos) << "seed " << seed;
  EXPECT_EQ(standby->Trace().find("is missing here"), std::string::npos) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, StandbyUnderRandomMix, ::testing::Values(29u, 7u, 2027u));

TEST_F(Standby, AnActiveUpgradedLiveIsFollowedAgainAndAStandbyIsNotUpgradedLive) {
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  StartStandby(dir + "/secret");
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 0 sessions."));
  Connect(11).Type("5");
  const auto [status, printed] = Quillmark("--upgrade " + std::to_string(active.Pid()));
  ASSERT_EQ(status, 0) << printed;
  EXPECT_EQ(active.HandedTo(std::stoi(printed)), 0);
  // The successor listens for the standby again, and sends it the whole state.
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 1 sessions.", 20000ms));
  terminals[11]->Type("6");
  ASSERT_TRUE(terminals[11]->WaitForText(1, 7, "56.."));
  ASSERT_EQ(CaughtUp(), "0");
  const auto [refused, said] = Quillmark("--upgrade " + std::to_string(standby->Pid()));
  EXPECT_EQ(refused, 1) << said;
  EXPECT_NE(said.find("a standby is not upgraded live"), std::string::npos) << said;
  EXPECT_TRUE(standby->Running());
}

// An address of the documentation range, never on this machine: the
// listeners open on it all the same, as on a pair whose shared address is
// still on the other node.
TEST(SharedAddress, TheListenersOpenOnItBeforeItArrives) {
  Server server(Settings(kMap) + "SharedAddress = \"192.0.2.77\"\n");
  ASSERT_TRUE(server.StartReady());
  EXPECT_TRUE(server.WaitForTrace("Listening on Interface 192.0.2.77"));
  EXPECT_EQ(server.Trace().find("Cannot listen"), std::string::npos) << server.Trace();
  // 127.0.0.1 serves as always.
  HostClient host = server.ReadyHost();
  TerminalClient terminal(server.TelnetPort(), Address(10));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10I"});
  EXPECT_EQ(server.Stop(), 0);
}

// One session a turn and a pause between turns: a whole state and a digest
// round last long enough for the changes to overtake them.
class SlowTurnsStandby : public Standby {
 protected:
  SlowTurnsStandby() : Standby({{"QUILLMARK_REPLICATION_TURN", "1,50"}}) {}
};

TEST_F(SlowTurnsStandby, ChangesMadeWhileTheWholeStateIsSentAreNeitherLostNorAppliedTwice) {
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  const std::vector<int> ids{10, 11, 12, 13, 14, 15, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69};
  for (const int id : ids) Connect(id).Type("1");
  // Some offline: only the host changes them.
  for (const int id : {61, 63, 65}) {
    terminals[id]->connection.Close();
    terminals.erase(id);
    ASSERT_TRUE(active.WaitForTrace("TerminalID " + std::to_string(id) + " is persistent"));
  }
  const std::vector<std::string> commands{kForm, "Hu10", "Ha09BAD ITEM!", "Hc01", "Hb", "Hd1f0005Name:i106C@8", "HA"};
  const std::vector<std::string> keys{"1", "2", "x", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x7f", "\t"};
  std::mt19937 random(29);
  const auto change = [&] {
    const int id = ids[random() % ids.size()];
    if (random() % 2 == 0 || !terminals.count(id))
      host.SendFrame(id, commands[random() % commands.size()]);
    else
      terminals[id]->Type(keys[random() % keys.size()]);
  };
  StartStandby(dir + "/secret");
  // Changes all the while, from before the whole state begins until its end
  // has been applied: it lasts at least 17 turns of 50 ms, so they overtake
  // it, to sessions sent and to sessions still to come. One session begins
  // and one ends on the way (before, during or after the whole state: each
  // must end the same).
  int rounds = 0;
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end && standby->Trace().find("Received the whole state from the active") == std::string::npos) {
    for (int n = 0; n < 10; ++n) change();
    usleep(10000);
    if (++rounds != 10) continue;
    Connect(16).Type("4");
    terminals[11]->connection.Close();
    terminals.erase(11);
  }
  std::smatch held;
  const std::string received = standby->Trace();
  ASSERT_TRUE(std::regex_search(received, held, std::regex("Received the whole state from the active: ([0-9]+) sessions")))
      << received;
  // 17 when the whole state ended between the new session and the end of 11.
  EXPECT_TRUE(held[1] == "16" || held[1] == "17") << held[1];
  for (int n = 0; n < 50; ++n) change();
  for (auto& [id, t] : terminals) t->Pump(20ms);
  host.FramesFor(200ms);
  ASSERT_EQ(CaughtUp(), "0");
  const std::string trace = standby->Trace();
  EXPECT_EQ(trace.find("differs from the active's"), std::string::npos);
  EXPECT_EQ(trace.find("is missing here"), std::string::npos);
  EXPECT_EQ(trace.find("it is asked for the whole state"), std::string::npos);
  EXPECT_EQ(Count(trace, "Received the whole state from the active"), 1u);
}

// The outbox's bound made small, so that a test need not send 64 MiB; the
// trace at level 1, as the changes would fill it many times over.
class BoundedStandby : public Standby {
 protected:
  BoundedStandby() : Standby({{"QUILLMARK_REPLICATION_MAX_BYTES", "1048576"}, {"QUILLMARK_TRACE_LEVEL", "1"}}) {}
};

TEST_F(BoundedStandby, AStandbyThatStopsReadingIsDroppedAndStartsOverWithAWholeState) {
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  Connect(60);
  terminals[60]->connection.Close();
  terminals.clear();
  ASSERT_TRUE(active.WaitForTrace("TerminalID 60 is persistent"));
  StartStandby(dir + "/secret", 120, {{"QUILLMARK_TRACE_LEVEL", "1"}});
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 1 sessions."));
  ASSERT_EQ(::kill(standby->Pid(), SIGSTOP), 0);
  // Changes to an offline session: nothing to draw, all to replicate.
  std::string big = "H";
  for (int i = 0; i < 50; ++i) big += kForm.substr(1);
  // How much it takes depends on the kernel's socket buffers between the
  // two, which tune themselves up to tens of MiB: the changes go on until
  // the drop, for as long as a loaded machine needs. The host waits for an
  // answer after each batch, so it is never more than a batch ahead of the
  // active; each answer, while the standby reads nothing, shows the active
  // never waits for it.
  const std::string drop = "dropped: more than 1048576 bytes wait to be sent to it";
  bool dropped = false;
  const auto flood = Clock::now() + 60s;
  while (!dropped && Clock::now() < flood) {
    for (int i = 0; i < 100; ++i) host.SendFrame(60, big);
    host.SendFrame(0, "*");
    ASSERT_EQ(host.Frames(1, 30000ms), std::vector<std::string>{"0Z0*"});
    dropped = active.Trace().find(drop) != std::string::npos;
  }
  EXPECT_TRUE(dropped || active.WaitForTrace(drop, 30000ms));
  // The active never waited: it answers once it has read the frames before
  // the ask (a sanitized server on a loaded machine takes a while for them).
  host.SendFrame(0, "*");
  EXPECT_EQ(host.Frames(1, 30000ms), std::vector<std::string>{"0Z0*"});
  ASSERT_EQ(::kill(standby->Pid(), SIGCONT), 0);
  // It applies what the kernel still held for it, then finds the link gone.
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end && Count(standby->Trace(), "Received the whole state from the active: 1 sessions.") < 2)
    usleep(50000);
  EXPECT_EQ(Count(standby->Trace(), "Received the whole state from the active: 1 sessions."), 2u);
  EXPECT_TRUE(standby->WaitForTrace("is lost: "));
  EXPECT_EQ(standby->Trace().find("differs from the active's"), std::string::npos);
}

// Both consoles: the active's shows its standby, the standby's its active,
// each the link and the lag, in the JSON, the lists' events and the metrics.
class StandbyConsoles : public Standby {
 protected:
  StandbyConsoles() : StandbyConsoles(FreePort()) {}
  explicit StandbyConsoles(int port)
      : Standby({}, "AdminPort = " + std::to_string(port) + "\n"), activeConsole(port), standbyConsole(FreePort()) {}

  static boost::json::object Pair(ConsoleClient& console) {
    const auto answer = console.Get("/api/replication");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.Json().as_object();
  }
  // Until `holds` is true of the console's pair, or 10 s have passed.
  template <class Holds>
  static bool WaitForPair(ConsoleClient& console, Holds holds) {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      if (holds(Pair(console))) return true;
      usleep(50000);
    }
    return holds(Pair(console));
  }
  static bool Lag(const boost::json::object& peer, double& seconds) {
    if (!peer.at("lag_seconds").is_double()) return false;
    seconds = peer.at("lag_seconds").as_double();
    return true;
  }

  int activeConsole, standbyConsole;
};

TEST_F(StandbyConsoles, EachShowsItsRoleItsPeerAndTheLag) {
  ASSERT_TRUE(active.StartReady());
  host = active.ReadyHost();
  ConsoleClient activeSide(activeConsole);
  // No standby yet: its place, empty, and nothing measured.
  auto pair = Pair(activeSide);
  EXPECT_EQ(pair.at("role"), "active");
  EXPECT_EQ(pair.at("standby").at("connected"), false);
  EXPECT_TRUE(pair.at("standby").at("lag_seconds").is_null());
  auto metrics = activeSide.Metrics();
  EXPECT_EQ(metrics["quillmark_role{role=\"active\"}"], 1);
  EXPECT_EQ(metrics["quillmark_role{role=\"standby\"}"], 0);
  EXPECT_TRUE(std::isnan(metrics.at("quillmark_replication_lag_seconds")));

  StartStandby(dir + "/secret", 120, {}, "AdminPort = " + std::to_string(standbyConsole) + "\n");
  ASSERT_TRUE(WaitForPort(standbyConsole, 5000ms));
  ConsoleClient standbySide(standbyConsole);
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 0 sessions."));
  Connect(11).Type("5");
  ASSERT_EQ(CaughtUp(), "0");
  double lag = -1;
  ASSERT_TRUE(WaitForPair(activeSide, [&](const auto& p) { return Lag(p.at("standby").as_object(), lag); }));
  pair = Pair(activeSide);
  EXPECT_EQ(pair.at("standby").at("connected"), true);
  EXPECT_EQ(std::string(pair.at("standby").at("address").as_string()).rfind("127.0.0.1:", 0), 0u) << pair;
  EXPECT_GE(lag, 0);
  ASSERT_TRUE(WaitForPair(standbySide, [&](const auto& p) { return Lag(p.at("active").as_object(), lag); }));
  pair = Pair(standbySide);
  EXPECT_EQ(pair.at("role"), "standby");
  EXPECT_EQ(pair.at("active").at("address"), boost::json::value("127.0.0.1:" + std::to_string(replicationPort)));
  EXPECT_EQ(pair.at("active").at("connected"), true);
  EXPECT_FALSE(pair.contains("standby"));
  metrics = standbySide.Metrics();
  EXPECT_EQ(metrics["quillmark_role{role=\"active\"}"], 0);
  EXPECT_EQ(metrics["quillmark_role{role=\"standby\"}"], 1);
  EXPECT_EQ(metrics["quillmark_replication_connected"], 1);
  EXPECT_GE(metrics.at("quillmark_replication_lag_seconds"), 0);
  EXPECT_EQ(activeSide.Metrics()["quillmark_replication_connected"], 1);
  // The page shows the pair, and offers a standby's operator no control.
  const std::string page = standbySide.Get("/").body;
  EXPECT_NE(page.find("id=\"pair\""), std::string::npos);
  EXPECT_NE(page.find("data-control=\"0\""), std::string::npos);

  // A standby that stops answering: the active's lag grows with the wait.
  ASSERT_EQ(::kill(standby->Pid(), SIGSTOP), 0);
  EXPECT_TRUE(WaitForPair(activeSide, [&](const auto& p) { return Lag(p.at("standby").as_object(), lag) && lag >= 1.0; }))
      << lag;
  EXPECT_GE(activeSide.Metrics().at("quillmark_replication_lag_seconds"), 1.0);
  ASSERT_EQ(::kill(standby->Pid(), SIGCONT), 0);
  // Answering again, it is measured afresh.
  EXPECT_TRUE(WaitForPair(activeSide, [&](const auto& p) { return Lag(p.at("standby").as_object(), lag) && lag < 1.0; }))
      << lag;

  // The active is gone: the standby's copy ages from its last word.
  ASSERT_EQ(active.Signal(SIGKILL, 3000ms), 128 + SIGKILL);
  EXPECT_TRUE(WaitForPair(standbySide, [&](const auto& p) {
    return p.at("active").at("connected") == false && Lag(p.at("active").as_object(), lag) && lag >= 1.0;
  })) << lag;
  EXPECT_EQ(standbySide.Metrics()["quillmark_replication_connected"], 0);
  const auto [status, printed] = Quillmark("--promote " + std::to_string(standby->Pid()));
  ASSERT_EQ(status, 0) << printed;
  pair = Pair(standbySide);
  EXPECT_EQ(pair.at("role"), "active");
  EXPECT_TRUE(pair.at("standby").is_null()) << pair;  // it has no ReplicationPort of its own
  metrics = standbySide.Metrics();
  EXPECT_EQ(metrics["quillmark_role{role=\"active\"}"], 1);
  EXPECT_EQ(metrics["quillmark_role{role=\"standby\"}"], 0);
}

// Web terminals on both servers, the same port and devices file: a page
// that comes back to the promoted standby with its token finds its session.
class StandbyWeb : public Standby {
 protected:
  StandbyWeb() : StandbyWeb(FreePort(), MakeDir()) {}
  StandbyWeb(int port, const std::string& folder)
      : Standby({}, WebSettings(port, folder)), webPort(port), devicesFolder(folder) {
    std::ofstream(devicesFolder + "/web_devices") << "# enrolled web terminals\n";
  }
  ~StandbyWeb() override { std::system(("rm -rf '" + devicesFolder + "'").c_str()); }
  static std::string WebSettings(int port, const std::string& folder) {
    return "WebPort = " + std::to_string(port) + "\nWebDevices = \"" + folder + "/web_devices\"\n";
  }

  // A page in session, drawn whole; the host hears of a new one.
  std::unique_ptr<WebSocketClient> Page(PageScreen& screen, const std::string& token, const std::string& from) {
    WebSocketClient::Options options;
    options.from = from;
    auto page = std::make_unique<WebSocketClient>(webPort, options);
    EXPECT_EQ(page->Status(), 101);
    page->Send(TokenMessage(token));
    EXPECT_TRUE(screen.Apply(page->NextWith("\"screen\"")));
    return page;
  }
  // Applies what comes until `done` holds.
  template <class Done>
  static bool Follow(WebSocketClient& page, PageScreen& screen, Done done) {
    const auto end = Clock::now() + 5000ms;
    while (!done(screen)) {
      if (Clock::now() >= end) return false;
      const std::string message = page.Next(200ms);
      if (!message.empty()) screen.Apply(message);
    }
    return true;
  }

  int webPort;
  std::string devicesFolder;
};

TEST_F(StandbyWeb, APageThatComesBackWithItsTokenFindsItsSessionOnThePromotedStandby) {
  ASSERT_TRUE(active.StartReady());
  ASSERT_TRUE(WaitForPort(webPort, 5000ms));
  host = active.ReadyHost();
  // A persistent device, one that is not, and a range token whose one page
  // takes the lowest ID of its range.
  struct Device {
    std::string enrol;
    int id;
    std::string typed;
    std::string token;
    std::unique_ptr<WebSocketClient> page;
    PageScreen screen;
  };
  std::vector<Device> devices;
  devices.push_back({"64 --name truck-64", 64, "42", "", nullptr, {}});
  devices.push_back({"12 --name dock-12", 12, "7", "", nullptr, {}});
  devices.push_back({"66-67 --name clones", 66, "5", "", nullptr, {}});
  for (Device& d : devices) {
    d.token = Enroll(active.SettingsPath(), d.enrol);
    ASSERT_FALSE(d.token.empty()) << d.enrol;
  }
  StartStandby(dir + "/secret", 120, {}, WebSettings(webPort, devicesFolder));
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 0 sessions."));
  for (Device& d : devices) {
    d.page = Page(d.screen, d.token, "127.0.0.2" + std::to_string(d.id % 10));
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(d.id) + "I"}) << d.enrol;
    host.SendFrame(d.id, kForm);
    ASSERT_TRUE(Follow(*d.page, d.screen, [](const PageScreen& s) { return s.lines[0].substr(0, 5) == "Item:"; }));
    d.page->Send(KeysMessage(d.typed));
    const std::string shown = d.typed + std::string(4 - d.typed.size(), '.');
    ASSERT_TRUE(Follow(*d.page, d.screen, [&](const PageScreen& s) { return s.lines[0].substr(6, 4) == shown; }))
        << d.enrol;
  }
  ASSERT_EQ(CaughtUp(), "0");

  ASSERT_EQ(active.Signal(SIGKILL, 3000ms), 128 + SIGKILL);
  for (Device& d : devices) EXPECT_TRUE(d.page->ClosedWithin(5000ms)) << d.enrol;
  host.Close();
  const auto [status, printed] = Quillmark("--promote " + std::to_string(standby->Pid()));
  ASSERT_EQ(status, 0) << printed;
  EXPECT_TRUE(standby->WaitForTrace("Promoted: 3 sessions held, last change from the active "));
  // It read the devices file itself, as it opened the port.
  EXPECT_TRUE(standby->WaitForTrace("WebDevices " + devicesFolder + "/web_devices: 3 devices."));
  ASSERT_TRUE(WaitForPort(webPort, 5000ms));
  ASSERT_TRUE(WaitForPort(active.BasePort(), 5000ms));
  host = HostClient(active.BasePort());
  host.SendFrame(0, "*");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});

  // From other addresses: the token, not the address, finds the session,
  // drawn whole as it stood, what was typed still in its field.
  for (Device& d : devices) {
    PageScreen again;
    auto page = Page(again, d.token, "127.0.0.3" + std::to_string(d.id % 10));
    EXPECT_EQ(again.lines, d.screen.lines) << d.enrol;
    EXPECT_EQ(std::make_pair(again.row, again.col), std::make_pair(d.screen.row, d.screen.col)) << d.enrol;
    d.page = std::move(page);
    d.screen = again;
  }
  EXPECT_TRUE(host.FramesFor(300ms).empty()) << "a session taken back is not new to the host";
  EXPECT_TRUE(standby->WaitForTrace("TerminalID 66 has been allocated."));
  // The next key goes on in the field, and the reply reaches the host.
  for (Device& d : devices) {
    d.page->Send(KeysMessage("3\r"));
    const std::string value = d.typed + "3";
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(d.id) + "RF01=1" + std::to_string(value.size()) +
                                                       value})
        << d.enrol;
  }
}

}  // namespace
}  // namespace e2e
