// Live upgrades of the real server: the successor takes over every session,
// connection and listener, and neither terminals nor hosts see a byte of it;
// a successor that fails leaves the server serving as it was.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/Snapshot.h"
#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"
#include "e2e/ToolProcess.h"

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
    // The trace is written behind the server's back: the line may follow the answer.
    EXPECT_TRUE(server.WaitForTrace("Upgrade to PID " + std::to_string(successor) + " started."));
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
  // The program a live upgrade starts, as a shell script: @QUILLMARK@ is
  // the server, @DIR@ a folder of the test's. Its end of the channel is
  // descriptor 3: a write is one message, and `head -c 1 <&3` waits for
  // the snapshot (and drops what comes with it).
  const char* script;
  std::string why;  // in the error line
  // `quillmark --upgrade` tells the outcome within this: a failure is
  // found as it happens, not at a deadline of the whole upgrade.
  std::chrono::seconds within;
};

std::string Script(const std::string& dir, const Failure& f) {
  const std::string path = dir + "/" + f.name;
  std::string text = std::regex_replace(f.script, std::regex("@QUILLMARK@"), QUILLMARK_BINARY);
  text = std::regex_replace(text, std::regex("@DIR@"), dir);
  std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

const Failure kHangsAfterAsking{"HangsAfterAsking",
                                "printf HELLO >&3; head -c 1 <&3 >/dev/null; : > @DIR@/asked; exec sleep 30",
                                "was not ready within 2.0 s of the snapshot", 8s};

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

  const auto asked = Clock::now();
  const auto [status, printed] = UpgradeCommand(server.Pid());
  EXPECT_LT(Clock::now() - asked, GetParam().within);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find(GetParam().why), std::string::npos) << printed;
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(server.WaitForTrace(GetParam().why));
  const std::string trace = server.Trace();
  const std::string why = std::regex_replace(GetParam().why, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  EXPECT_TRUE(std::regex_search(trace, std::regex("\tE\t[^\t]*\tUpgrade\t[^\n]*The upgrade failed: [^\n]*" + why)))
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
    ::testing::Values(Failure{"ExitsAtOnce", "exit 3", "ended before it was ready (exit status 3)", 5s},
                      Failure{"NeverSaysReady", "exec sleep 30", "was not ready within 10 s", 20s},
                      Failure{"ReadsAnotherVersion", "QUILLMARK_SNAPSHOT_VERSION=999 exec @QUILLMARK@ \"$@\"",
                              "refused the snapshot: The snapshot is of format version " +
                                  std::to_string(quillmark::kSnapshotVersion) + "; this program reads version 999",
                              5s},
                      Failure{"CrashesBeforeAsking", "ulimit -c 0; sleep 0.2; kill -SEGV $$",
                              "ended before it was ready (killed by signal 11", 5s},
                      Failure{"CrashesAfterAsking", "ulimit -c 0; printf HELLO >&3; head -c 1 <&3 >/dev/null; sleep 0.2; kill -SEGV $$",
                              "ended before it was ready (killed by signal 11", 5s},
                      // Its child holds the channel open past the 2 s: the end is seen all the same.
                      Failure{"EndsLeavingItsChannelOpen", "printf HELLO >&3; head -c 1 <&3 >/dev/null; sleep 3 >/dev/null 2>&1 & exit 4",
                              "ended before it was ready (exit status 4)", 5s},
                      kHangsAfterAsking),
    [](const auto& info) { return std::string(info.param.name); });


// `quillmark --upgrade PID` in the background: its PID, and what it printed
// on each stream once it has ended.
class UpgradeRun {
 public:
  explicit UpgradeRun(pid_t server) : tool_({QUILLMARK_BINARY, "--upgrade", std::to_string(server)}) {}
  pid_t Pid() const { return tool_.Pid(); }
  int Wait() { return tool_.Wait(30s); }
  std::string Out() const { return tool_.Out(); }
  std::string Err() const { return tool_.Err(); }

 private:
  BackgroundTool tool_;
};

// While a successor has asked for the state and then says nothing, the
// server is paused: it comes back within the bound, answers what was typed
// meanwhile, and the operator hears why.
TEST(HangingSuccessor, PausesTheTerminalsAtMostTheBoundAndTheyAreAnsweredAfterIt) {
  const std::string dir = ::testing::TempDir() + "/hanging";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Server server(Settings(kMap), {{"QUILLMARK_UPGRADE_PROGRAM", Script(dir, kHangsAfterAsking)}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), Address(10));
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"10I"});
  host.SendFrame(10, kForm);
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));

  UpgradeRun upgrade(server.Pid());
  // The successor has the snapshot: the server is paused now.
  const auto until = Clock::now() + 10s;
  while (!std::filesystem::exists(dir + "/asked") && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(dir + "/asked"));
  const auto typed = Clock::now();
  t.Type("5\r");
  ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H", 15s));
  const auto enterToScreen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed);
  ::testing::Test::RecordProperty("EnterToScreenMs", static_cast<int>(enterToScreen.count()));
  std::printf("Enter to screen while the successor hangs: %lld ms\n", static_cast<long long>(enterToScreen.count()));
  // The pause is at most 2 s: what the machine adds beyond it is slack.
  EXPECT_LT(enterToScreen, 5s);
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF01=115"});
  EXPECT_EQ(upgrade.Wait(), 1);
  EXPECT_NE(upgrade.Err().find("was not ready within 2.0 s of the snapshot"), std::string::npos) << upgrade.Err();
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Stop(), 0);
}

// Sends `text` to every abstract socket whose name begins with `prefix`, as
// soon as one is there (read from /proc/net/unix, as anyone may), until
// stopped; counts the sockets it has sent to.
class FalseAnswers {
 public:
  FalseAnswers(std::string prefix, std::string text)
      : prefix_(std::move(prefix)), text_(std::move(text)), thread_([this] { Run(); }) {}
  ~FalseAnswers() {
    stop_ = true;
    thread_.join();
  }
  int Sent() const { return sent_; }

 private:
  void Run() {
    std::set<std::string> done;
    while (!stop_) {
      std::ifstream table("/proc/net/unix");
      for (std::string line; std::getline(table, line);) {
        const size_t at = line.find(" @" + prefix_);
        if (at == line.npos || !done.insert(line.substr(at + 2)).second) continue;
        Send(line.substr(at + 2));
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  void Send(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::sendto(fd, text_.data(), text_.size(), 0, reinterpret_cast<sockaddr*>(&address), length) > 0) ++sent_;
    ::close(fd);
  }

  std::string prefix_, text_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Holds the abstract name an --upgrade of an earlier build waited on.
class NameHolder {
 public:
  explicit NameHolder(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
  }
  ~NameHolder() { ::close(fd_); }
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Another local program takes the name the outcome used to come to, and
// answers "OK 4242" wherever --upgrade waits: neither changes the outcome.
TEST_F(Upgrade, ByCommandHearsOnlyTheServerWhateverElseHoldsItsNameOrAnswers) {
  Connect(10);
  const pid_t predecessor = server.Pid();
  const std::string name = "quillmark-upgrade-" + std::to_string(predecessor);
  NameHolder holder(name);
  ASSERT_TRUE(holder.Held());
  FalseAnswers liar(name, "OK 4242");
  UpgradeRun upgrade(predecessor);
  ASSERT_EQ(upgrade.Wait(), 0) << upgrade.Err();
  const pid_t successor = Successor(server);
  ASSERT_GT(successor, 0);
  EXPECT_EQ(upgrade.Out(), std::to_string(successor) + "\n");
  EXPECT_EQ(server.HandedTo(successor), 0);
  terminals[10]->Type("3\r");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"10RF01=113"});
  EXPECT_EQ(server.Stop(), 0);
}

TEST(FalseAnswer, DoesNotMakeAFailedUpgradeASuccess) {
  const std::string dir = ::testing::TempDir() + "/false-answer";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Server server(Settings(kMap), {{"QUILLMARK_UPGRADE_PROGRAM", Script(dir, kHangsAfterAsking)}});
  ASSERT_TRUE(server.StartReady());
  const std::string name = "quillmark-upgrade-" + std::to_string(server.Pid());
  NameHolder holder(name);
  ASSERT_TRUE(holder.Held());
  FalseAnswers liar(name, "OK 4242");
  UpgradeRun upgrade(server.Pid());
  EXPECT_EQ(upgrade.Wait(), 1);
  EXPECT_EQ(upgrade.Out(), "");
  const std::string err = upgrade.Err();
  EXPECT_NE(err.find("was not ready within 2.0 s of the snapshot"), std::string::npos) << err;
  // The 2 s the successor hangs are time enough for the false answer to come first.
  EXPECT_GE(liar.Sent(), 2);  // the old name and the one --upgrade waits on
  EXPECT_NE(err.find("a message from process " + std::to_string(::getpid()) + ", not " +
                     std::to_string(server.Pid()) + ", is ignored"),
            std::string::npos)
      << err;
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Stop(), 0);
}

// A PID that is no server, whatever it is named, is not signalled at all:
// SIGUSR2 would end each of these.
TEST(UpgradeCommand, RefusesAProcessThatIsNoServerAndSendsItNoSignal) {
  const std::string dir = ::testing::TempDir() + "/not-a-server";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The last case needs an upgrade under way to wait for.
  Server server(Settings(kMap), {{"QUILLMARK_UPGRADE_PROGRAM", Script(dir, kHangsAfterAsking)}});
  ASSERT_TRUE(server.StartReady());
  // Another program under the server's own name.
  std::filesystem::copy_file("/bin/sleep", dir + "/quillmark");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* why;
    bool runsOn;  // else it ends by itself, soon
  } cases[] = {
      {"the host console", {QUILLMARK_HOST_BINARY, "-p", std::to_string(server.BasePort())}, "is not a quillmark server",
       true},
      {"a program named quillmark", {dir + "/quillmark", "30"}, "is not a quillmark server", true},
      // The server's own program, in a mode that does not take SIGUSR2.
      {"another --upgrade", {QUILLMARK_BINARY, "--upgrade", std::to_string(server.Pid())}, "takes no upgrade now",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundTool target(c.argv);
    // Once it runs its own program, past the fork.
    const std::string exe = "/proc/" + std::to_string(target.Pid()) + "/exe";
    const auto until = Clock::now() + 5s;
    std::error_code ec;
    while (std::filesystem::read_symlink(exe, ec) != c.argv[0] && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(std::filesystem::read_symlink(exe, ec), c.argv[0]);
    std::this_thread::sleep_for(100ms);
    UpgradeRun upgrade(target.Pid());
    EXPECT_EQ(upgrade.Wait(), 1);
    EXPECT_NE(upgrade.Err().find("process " + std::to_string(target.Pid()) + " " + c.why), std::string::npos)
        << upgrade.Err();
    const int status = target.Wait(300ms);
    EXPECT_NE(status, 128 + SIGUSR2);
    if (c.runsOn) {
      EXPECT_EQ(status, -1);
    } else if (status == -1) {
      // The --upgrade that was asked about hears its own outcome.
      EXPECT_EQ(target.Wait(15s), 1);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
}

// Every error of a flood is written or counted, by whichever process read
// it: the old server writes the count of its last second before it ends.
TEST_F(Upgrade, AFloodOfErrorsAcrossItIsAllWrittenOrCounted) {
  HostClient flooder = server.ReadyHost();
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    while (flooding) {
      std::string burst;
      for (int i = 0; i < 10; ++i) burst += Frame("9H");
      flooder.Send(burst);
      sent += 10;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  const pid_t predecessor = server.Pid();
  ::kill(predecessor, SIGUSR2);
  const bool upgraded = server.WaitForTrace("Upgraded from PID " + std::to_string(predecessor), 10s);
  std::this_thread::sleep_for(300ms);
  flooding = false;
  flood.join();
  ASSERT_TRUE(upgraded);
  ASSERT_EQ(server.HandedTo(Successor(server)), 0);
  // Each error line stands for itself and the N "more like this".
  const std::regex error("no session for terminal ID 9(?: \\(([0-9]+) more like this in the last second\\))?\n");
  const auto accounted = [&] {
    const std::string trace = server.Trace();
    long n = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), error); it != std::sregex_iterator(); ++it)
      n += 1 + ((*it)[1].matched ? std::stol((*it)[1]) : 0);
    return n;
  };
  const auto until = Clock::now() + 10s;
  while (accounted() < sent && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accounted(), sent);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
