// Live upgrades of the real server: the successor takes over every session,
// connection and listener, and neither terminals nor hosts see a byte of it;
// a successor that fails leaves the server serving as it was.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "common/Snapshot.h"
#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kMap = R"(Map1 = "127.0.0.10,127.0.0.59,10,59,False,16,40,VT220"
Map2 = "127.0.0.60,127.0.0.69,60,69,True,16,40,VT220"
)";
// Item number (field 1, four places) and quantity (field 3, three places).
const std::string kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";

std::string Address(int id) { return "127.0.0." + std::to_string(id); }

// `quillmark --upgrade PID`: its exit status and what it printed.
std::pair<int, std::string> UpgradeCommand(pid_t pid) {
  const std::string command = std::string(QUILLMARK_BINARY) + " --upgrade " + std::to_string(pid) + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char chunk[256];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  const int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The successor's PID, from the predecessor's trace line.
pid_t Successor(const Server& server) {
  std::smatch m;
  const std::string trace = server.Trace();
  if (!std::regex_search(trace, m, std::regex("Upgrade to PID ([0-9]+) started\\."))) return -1;
  return static_cast<pid_t>(std::stoi(m[1]));
}

struct Counts {
  size_t listed = 0;
  double online = 0, offline = 0;
  bool operator==(const Counts&) const = default;
};

class Upgrade : public ::testing::Test {
 protected:
  explicit Upgrade(std::map<std::string, std::string> env = {})
      : port(FreePort()), server(Settings(kMap) + "AdminPort = " + std::to_string(port) + "\n", env), console(port) {}

  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
    ASSERT_TRUE(WaitForPort(port, 5000ms));
    host = server.ReadyHost();
  }

  TerminalClient& Connect(int id, const std::string& commands = kForm) {
    terminals[id] = std::make_unique<TerminalClient>(server.TelnetPort(), Address(id));
    TerminalClient& t = *terminals[id];
    EXPECT_EQ(host.Frames(1), std::vector<std::string>{std::to_string(id) + "I"});
    EXPECT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
    host.SendFrame(id, commands);
    EXPECT_TRUE(t.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
    t.Pump(30ms);
    return t;
  }

  Counts Count() {
    Counts c;
    c.listed = console.Get("/api/sessions").Json().as_array().size();
    auto metrics = console.Metrics();
    c.online = metrics["quillmark_sessions{state=\"online\"}"];
    c.offline = metrics["quillmark_sessions{state=\"offline\"}"];
    return c;
  }

  // Quiet: every terminal has drawn all it was sent.
  void Settle() {
    for (auto& [id, t] : terminals) t->Pump(20ms);
    EXPECT_TRUE(host.FramesFor(100ms).empty());
  }

  int port;
  Server server;
  ConsoleClient console;
  HostClient host;
  std::map<int, std::unique_ptr<TerminalClient>> terminals;
};

// The sessions in every state the upgrade must carry.
class UpgradeOfManySessions : public Upgrade, public ::testing::WithParamInterface<bool> {};

constexpr int kAdvisory = 40, kLocked = 41, kHeyYou = 42;

TEST_P(UpgradeOfManySessions, NoTerminalOrHostNoticesAndEverySessionGoesOn) {
  const bool byCommand = GetParam();
  for (int id = 10; id < 40; ++id) {
    TerminalClient& t = Connect(id);
    if (id % 2 == 0) {
      t.Type("12");  // typed, not yet sent
      ASSERT_TRUE(t.WaitForText(1, 7, "12.."));
    }
  }
  Connect(kAdvisory);
  host.SendFrame(kAdvisory, "Ha09BAD ITEM!");
  ASSERT_TRUE(terminals[kAdvisory]->WaitForText(16, 1, "BAD ITEM!"));
  Connect(kLocked).Type("5\r");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"41RF01=115"});
  ASSERT_TRUE(terminals[kLocked]->WaitForText(16, 1, "LOCK-H"));
  Connect(kHeyYou, kForm + "h34QTY?x");
  ASSERT_EQ(terminals[kHeyYou]->screen.Text(16, 1, 7), "QTY?...");
  for (int id = 60; id < 65; ++id) Connect(id).Type("7");
  // Two persistent sessions go offline, their screens kept.
  for (int id : {60, 61}) {
    terminals[id]->connection.Close();
    ASSERT_TRUE(server.WaitForTrace("TerminalID " + std::to_string(id) + " is persistent"));
  }
  Settle();
  std::map<int, std::string> before;
  for (auto& [id, t] : terminals) before[id] = t->Bytes();
  const Counts counts = Count();
  ASSERT_EQ(counts, (Counts{38, 36, 2}));

  const pid_t predecessor = server.Pid();
  pid_t successor = -1;
  if (byCommand) {
    const auto [status, printed] = UpgradeCommand(predecessor);
    ASSERT_EQ(status, 0) << printed;
    successor = std::stoi(printed);
    EXPECT_EQ(successor, Successor(server));
  } else {
    ::kill(predecessor, SIGUSR2);
    ASSERT_TRUE(server.WaitForTrace("Upgraded from PID " + std::to_string(predecessor)));
    successor = Successor(server);
  }
  ASSERT_GT(successor, 0);
  EXPECT_EQ(server.HandedTo(successor), 0);
  EXPECT_TRUE(server.WaitForTrace("Handed over 38 sessions, 36 terminal links and 1 host links."));
  EXPECT_TRUE(server.WaitForTrace("Upgraded from PID " + std::to_string(predecessor) +
                                  ": 38 sessions, 36 terminal links, 1 host links taken over in "));

  // Not one byte because of it, either way.
  Settle();
  for (int id = 60; id < 62; ++id) terminals.erase(id);
  for (auto& [id, t] : terminals) EXPECT_EQ(t->Bytes(), before[id]) << "terminal " << id;
  EXPECT_EQ(Count(), counts);

  // Each field goes on where it was.
  for (int id = 10; id < 40; ++id) {
    TerminalClient& t = *terminals[id];
    t.Type("3\r");
    const std::string value = id % 2 == 0 ? "=13123" : "=113";
    const auto frames = host.Frames(1);
    ASSERT_EQ(frames.size(), 1u) << "terminal " << id;
    EXPECT_EQ(frames[0], std::to_string(id) + "RF01" + value);
  }
  // The advisory still holds the keys until Enter.
  TerminalClient& advisory = *terminals[kAdvisory];
  advisory.Type("77");
  advisory.Pump(100ms);
  EXPECT_EQ(advisory.screen.Text(1, 7, 4), "....");
  advisory.Type("\r");
  ASSERT_TRUE(advisory.WaitForText(16, 1, "         "));
  advisory.Type("4");
  EXPECT_TRUE(advisory.WaitForText(1, 7, "4..."));
  // The locked keyboard only rings, until the host answers.
  TerminalClient& locked = *terminals[kLocked];
  const int bells = locked.screen.Bells();
  locked.Type("9");
  ASSERT_TRUE(locked.WaitFor([&](const auto& s) { return s.Bells() == bells + 1; }));
  host.SendFrame(kLocked, "Hu10");
  ASSERT_TRUE(locked.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
  // The HeyYou prompt takes its answer.
  terminals[kHeyYou]->Type("YES\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"42R?3YES"});
  // An offline persistent session comes back with its screen, and no host hears of it.
  TerminalClient back(server.TelnetPort(), Address(60));
  ASSERT_TRUE(back.WaitForText(1, 7, "7..."));
  EXPECT_EQ(back.screen.Text(1, 1, 5), "Item:");
  // A new terminal is accepted on the handed-over listener.
  TerminalClient fresh(server.TelnetPort(), Address(50));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"50I"});
  EXPECT_TRUE(host.FramesFor(200ms).empty());
  EXPECT_EQ(server.Trace().find("TerminalAbort"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(BySignalAndByCommand, UpgradeOfManySessions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByCommand" : "BySignal"; });

// A successor that fails in one way or another.
struct Failure {
  const char* name;
  const char* script;  // the program a live upgrade starts, as a shell script
  std::string why;      // in the error line
};

std::string Script(const std::string& dir, const Failure& f) {
  const std::string path = dir + "/" + f.name;
  std::ofstream(path) << "#!/bin/sh\n" << std::regex_replace(f.script, std::regex("@QUILLMARK@"), QUILLMARK_BINARY) << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

class FailedUpgrade : public ::testing::TestWithParam<Failure> {};

TEST_P(FailedUpgrade, LeavesTheServerServingAsItWas) {
  const std::string dir = ::testing::TempDir();
  const std::string program = Script(dir, GetParam());
  Server server(Settings(kMap), {{"QUILLMARK_UPGRADE_PROGRAM", program}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), Address(10));
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"10I"});
  host.SendFrame(10, kForm);
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
  t.Type("12");
  ASSERT_TRUE(t.WaitForText(1, 7, "12.."));
  t.Pump(50ms);
  const std::string before = t.Bytes();

  const auto [status, printed] = UpgradeCommand(server.Pid());
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find(GetParam().why), std::string::npos) << printed;
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(server.WaitForTrace(GetParam().why));
  const std::string trace = server.Trace();
  EXPECT_TRUE(std::regex_search(trace, std::regex("\tE\t[^\t]*\tUpgrade\t[^\n]*The upgrade failed: [^\n]*" +
                                                  std::string(GetParam().why))))
      << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
  t.Pump(100ms);
  EXPECT_EQ(t.Bytes(), before);
  t.Type("3\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF01=13123"});
  // A later upgrade is taken up again.
  EXPECT_EQ(UpgradeCommand(server.Pid()).first, 1);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Successors, FailedUpgrade,
    ::testing::Values(Failure{"ExitsAtOnce", "exit 3", "ended before it was ready"},
                      Failure{"NeverSaysReady", "exec sleep 30", "was not ready within 10 s"},
                      Failure{"ReadsAnotherVersion", "QUILLMARK_SNAPSHOT_VERSION=999 exec @QUILLMARK@ \"$@\"",
                              "refused the snapshot: The snapshot is of format version " +
                                  std::to_string(quillmark::kSnapshotVersion) + "; this program reads version 999"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
