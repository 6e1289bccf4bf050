// The pair under a real cluster manager: two nodes and the terminals' LAN
// as network namespaces joined by a bridge, each node with its server and
// a keepalived made from examples/keepalived.conf. The active's node dies;
// the VRRP address moves, notify_master promotes the standby, and the
// terminals, connecting again to the shared address, find their screens.
//
// The namespaces are this run's own (their names carry its process ID and
// a random part), so the ports in them are fixed: nobody else's can be
// taken there. Everything made lives in those namespaces, and a watcher
// process removes them when the test ends, also when the test process dies.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "e2e/Harness.h"

namespace e2e {
namespace {

using quillmark::testing::TcpClient;

constexpr const char* kShared = "10.77.0.100";
constexpr const char* kActiveAddress = "10.77.0.1";
constexpr const char* kStandbyAddress = "10.77.0.2";
constexpr const char* kHostAddress = "10.77.0.50";
constexpr int kTelnetPort = 2300;
constexpr int kBasePort = 2400;
// The example's ports: its health check and the standby's StandbyOf.
constexpr int kAdminPort = 8081;
constexpr int kReplicationPort = 7400;

const std::string kMap = R"(Map1 = "10.77.0.10,10.77.0.29,10,29,False,16,40,VT220"
Map2 = "10.77.0.30,10.77.0.39,30,39,True,16,40,VT220"
)";
// Item number (field 1, four places) and quantity (field 3, three places).
const std::string kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";
const std::vector<int> kTerminals{10, 11, 12, 13, 30, 31};

std::string Address(int id) { return "10.77.0." + std::to_string(id); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A command line's exit status and what it wrote.
std::pair<int, std::string> Shell(const std::string& command) {
  FILE* out = ::popen((command + " 2>&1").c_str(), "r");
  if (out == nullptr) return {-1, "popen failed"};
  std::string text;
  char chunk[256];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  const int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::string Found(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return {};
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Replaces the one occurrence of `what`; false when there is not exactly one,
// so that an example changed under the test is noticed rather than half used.
bool ReplaceOnce(std::string& text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at == std::string::npos || text.find(what, at + 1) != std::string::npos) return false;
  text.replace(at, what.size(), with);
  return true;
}

// The namespaces of one run: node a, node b, the terminals' t and the lan
// with the bridge. Nothing is made outside them.
class Network {
 public:
  Network(std::string ip, std::string dir) : ip_(std::move(ip)), dir_(std::move(dir)) {
    std::random_device entropy;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%04x", entropy() & 0xffffu);
    prefix_ = "quillmark-ka-" + std::to_string(::getpid()) + "-" + tag;
  }
  ~Network() { Remove(); }

  std::string Name(const std::string& node) const { return prefix_ + "-" + node; }
  bool Ip(const std::string& arguments, std::string* said = nullptr) const {
    const auto [status, text] = Shell(ip_ + " " + arguments);
    if (said != nullptr) *said = text;
    if (status != 0) last_ = ip_ + " " + arguments + ": " + text;
    return status == 0;
  }
  const std::string& LastFailure() const { return last_; }

  // Starts the watcher, then makes the first namespace; false (and why)
  // when namespaces cannot be made here.
  bool Begin(std::string& why) {
    if (!StartWatcher()) {
      why = "the watcher that removes the namespaces could not be started";
      return false;
    }
    std::string said;
    if (!Ip("netns add " + Name("lan"), &said)) {
      while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
      why = "ip netns add failed: " + said;
      return false;
    }
    return true;
  }

  // A node's processes, all of them (its machine dies), and its link.
  // All stopped first: keepalived's VRRP process, told of its parent's
  // end, would say goodbye to its peer, which a dead machine never does.
  void KillNode(const std::string& node) const {
    const auto [status, listed] = Shell(ip_ + " netns pids " + Name(node));
    std::vector<pid_t> pids;
    std::istringstream in(listed);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    for (const pid_t pid : pids) ::kill(pid, SIGSTOP);
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    Ip("-n " + Name(node) + " link set eth0 down");
  }

  // Tells the watcher to remove everything and waits until it has.
  void Remove() {
    if (alive_ < 0) return;
    ::close(alive_);
    alive_ = -1;
    pollfd done{done_, POLLIN, 0};
    char byte;
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end && ::poll(&done, 1, 1000) >= 0)
      if ((done.revents & (POLLIN | POLLHUP)) != 0 && ::read(done_, &byte, 1) <= 0) break;
    ::close(done_);
    done_ = -1;
  }

 private:
  // A shell outside the test's process tree that waits for the end of a
  // pipe only the test holds: at the test's end (or death) it kills what
  // still runs in the namespaces, deletes them and the run's folder, then
  // closes the pipe back.
  bool StartWatcher() {
    int alive[2], done[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) return false;
    if (::pipe2(done, O_CLOEXEC) != 0) return false;
    std::string script = "cat >/dev/null; for n in";
    for (const char* node : {"a", "b", "t", "lan"}) script += " " + Name(node);
    script += "; do for p in $(" + ip_ + " netns pids $n 2>/dev/null); do kill -9 $p; done; " + ip_ +
              " netns del $n 2>/dev/null; done; rm -rf '" + dir_ + "'";
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGTERM, SIG_IGN);
      ::signal(SIGHUP, SIG_IGN);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(alive[0], 0);
      ::dup2(done[1], 1);
      ::dup2(null, 2);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::waitpid(child, nullptr, 0);
    ::close(alive[0]);
    ::close(done[1]);
    alive_ = alive[1];
    done_ = done[0];
    return true;
  }

  std::string ip_, dir_, prefix_;
  mutable std::string last_;
  int alive_ = -1, done_ = -1;
};

// Runs `make` with this thread in the namespace `name`; the sockets it
// opens stay there when the thread comes back.
template <class Make>
auto InNamespace(const std::string& name, Make make) {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
  auto made = make();
  if (::setns(home, CLONE_NEWNET) != 0) std::abort();
  ::close(home);
  ::close(there);
  return made;
}

// How the active is lost: its whole machine, or only its server, which
// its node's track script notices.
enum class Loss { Node, Server };
void PrintTo(Loss loss, std::ostream* out) { *out << (loss == Loss::Node ? "the node" : "the server"); }

class Keepalived : public ::testing::TestWithParam<Loss> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root: the keepalived failover test is skipped";
    ip = Found({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    keepalived = Found({"/usr/sbin/keepalived", "/sbin/keepalived"});
    if (ip.empty()) GTEST_SKIP() << "ip (iproute2) is not installed: the keepalived failover test is skipped";
    if (keepalived.empty())
      GTEST_SKIP() << "keepalived is not installed (scripts/bootstrap installs it): the test is skipped";
    char templ[] = "/tmp/quillmark-keepalived-XXXXXX";
    dir = ::mkdtemp(templ);
    net = std::make_unique<Network>(ip, dir);
    std::string why;
    if (!net->Begin(why)) GTEST_SKIP() << "network namespaces cannot be made here (" << why << "): the test is skipped";
    Build();
  }

  void TearDown() override {
    for (const pid_t pid : started) ::kill(pid, SIGKILL);
    for (const pid_t pid : started) ::waitpid(pid, nullptr, 0);
    started.clear();
    if (HasFailure() && net)
      for (const char* file : {"a.trace", "b.trace", "a.keepalived", "b.keepalived", "b.err"})
        std::printf("--- %s (tail)\n%s\n", file, Tail(ReadFile(dir + "/" + file)).c_str());
    net.reset();
  }

  static std::string Tail(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }

  // The bridge in the lan, a veth from it to each other namespace's eth0.
  void Build() {
    const std::string lan = "-n " + net->Name("lan") + " ";
    std::vector<std::string> steps{lan + "link set lo up", lan + "link add br0 type bridge", lan + "link set br0 up"};
    const std::map<std::string, std::vector<std::string>> addresses{
        {"a", {kActiveAddress}}, {"b", {kStandbyAddress}}, {"t", {kHostAddress}}};
    for (const auto& [node, own] : addresses) {
      steps.push_back("netns add " + net->Name(node));
      steps.push_back("-n " + net->Name(node) + " link set lo up");
      steps.push_back(lan + "link add to-" + node + " type veth peer name eth0 netns " + net->Name(node));
      steps.push_back(lan + "link set to-" + node + " master br0");
      steps.push_back(lan + "link set to-" + node + " up");
      steps.push_back("-n " + net->Name(node) + " link set eth0 up");
      for (const std::string& a : own) steps.push_back("-n " + net->Name(node) + " addr add " + a + "/24 dev eth0");
    }
    for (const int id : kTerminals) steps.push_back("-n " + net->Name("t") + " addr add " + Address(id) + "/24 dev eth0");
    for (const auto& step : steps) ASSERT_TRUE(net->Ip(step)) << net->LastFailure();
  }

  // `program` in the namespace of `node`, its output into dir/`out`.
  pid_t Spawn(const std::string& node, const std::vector<std::string>& program, const std::string& out,
              const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{ip, "netns", "exec", net->Name(node)};
    args.insert(args.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = dir + "/" + out;
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid > 0) started.push_back(pid);
    return pid;
  }

  pid_t StartServer(const std::string& node, const std::string& own) {
    const std::string settings = dir + "/" + node + ".toml";
    std::ofstream(settings, std::ios::binary)
        << "TelnetPort = " << kTelnetPort << "\nBasePort = " << kBasePort << "\nAdminPort = " << kAdminPort
        << "\nSessionInactivityTimeout = 0\nSharedAddress = \"" << kShared << "\"\nReplicationSecret = \"" << dir
        << "/secret\"\nFailoverGraceSeconds = 60\n"
        << kMap << own;
    return Spawn(node, {QUILLMARK_BINARY}, node + ".err",
                 {{"QUILLMARK_SETTINGS", settings}, {"QUILLMARK_TRACE", dir + "/" + node + ".trace"}});
  }

  // examples/keepalived.conf as a node installs it: only what a site sets
  // differs (the address, the second node's lower priority) and what the
  // namespaces lack (the installed binary, systemd to ask for the PID).
  std::string KeepalivedConf(const std::string& node, pid_t server) {
    std::string conf = ReadFile(std::string(QUILLMARK_SOURCE_DIR) + "/examples/keepalived.conf");
    std::vector<std::pair<std::string, std::string>> changes{
        {"10.0.0.100/24", std::string(kShared) + "/24"},
        {"/usr/bin/quillmark ", std::string(QUILLMARK_BINARY) + " "},
        {"$(systemctl show -P MainPID quillmark)", std::to_string(server)}};
    if (node == "b") changes.push_back({"priority 150", "priority 100"});
    for (const auto& [what, with] : changes)
      EXPECT_TRUE(ReplaceOnce(conf, what, with)) << "the example has not one '" << what << "'";
    // What the namespaces are made to match.
    for (const std::string& kept : {"http://127.0.0.1:" + std::to_string(kAdminPort) + "/healthz", std::string("interface eth0\n")})
      EXPECT_EQ(Count(conf, kept), 1u) << "the example has not one '" << kept << "'";
    const std::string path = dir + "/" + node + ".conf";
    std::ofstream(path, std::ios::binary) << conf;
    return path;
  }

  pid_t StartKeepalived(const std::string& node, pid_t server) {
    const std::string conf = KeepalivedConf(node, server);
    return Spawn(node,
                 {keepalived, "--dont-fork", "--log-console", "--log-detail", "--no-syslog", "--vrrp", "-f", conf,
                  "-p", dir + "/" + node + ".pid", "-r", dir + "/" + node + ".vrrp.pid"},
                 node + ".keepalived");
  }

  bool HoldsShared(const std::string& node) const {
    std::string said;
    return net->Ip("-n " + net->Name(node) + " -4 addr show dev eth0", &said) &&
           said.find(std::string("inet ") + kShared + "/") != std::string::npos;
  }

  std::string Trace(const std::string& node) const { return ReadFile(dir + "/" + node + ".trace"); }
  bool WaitForTrace(const std::string& node, const std::string& text, std::chrono::milliseconds wait = 10s) const {
    return Eventually([&] { return Trace(node).find(text) != std::string::npos; }, wait);
  }

  // Two digest rounds after now on the standby, the last finding no difference.
  bool CaughtUp() const {
    const size_t rounds = Count(Trace("b"), "Digest round ");
    std::string trace;
    if (!Eventually([&] { return Count(trace = Trace("b"), "Digest round ") >= rounds + 2; }, 10s)) return false;
    const std::regex round("Digest round [0-9]+: ([0-9]+) sessions differ");
    std::string last;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), round); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    return last == "0";
  }

  // From the terminals' LAN to the shared address, once it answers.
  template <class Link>
  std::unique_ptr<Link> Connect(int port, const std::string& from, std::chrono::milliseconds wait = 10s) {
    std::unique_ptr<Link> link;
    Eventually(
        [&] {
          link = InNamespace(net->Name("t"), [&] { return std::make_unique<Link>(port, from, kShared); });
          return link->Open();
        },
        wait);
    return link;
  }
  std::unique_ptr<LinkTerminal> Terminal(int id) {
    return std::make_unique<LinkTerminal>(Connect<TcpClient>(kTelnetPort, Address(id)), 16, 40);
  }
  std::unique_ptr<HostClient> Host() {
    auto host = Connect<HostClient>(kBasePort, kHostAddress);
    host->SendFrame(0, "*");
    EXPECT_EQ(host->Frames(1), std::vector<std::string>{"0Z0*"});
    return host;
  }

  std::string ip, keepalived, dir;
  std::unique_ptr<Network> net;
  std::vector<pid_t> started;
};

TEST_P(Keepalived, TheAddressMovesAndThePromotedStandbyGivesEveryTerminalItsScreen) {
  std::ofstream(dir + "/secret", std::ios::binary) << "the pair's secret, at least 32 bytes long";
  const pid_t active = StartServer("a", "ReplicationPort = " + std::to_string(kReplicationPort) + "\n");
  ASSERT_TRUE(WaitForTrace("a", "Listening for a standby on " + std::string(kActiveAddress)));
  const pid_t standby = StartServer("b", "StandbyOf = \"" + std::string(kActiveAddress) + ":" +
                                             std::to_string(kReplicationPort) + "\"\n");
  ASSERT_TRUE(WaitForTrace("b", "Received the whole state from the active: 0 sessions."));

  // The first node takes the address; its notify_master finds its server
  // active already, which stays as it is.
  StartKeepalived("a", active);
  ASSERT_TRUE(Eventually([&] { return HoldsShared("a"); }, 20s)) << ReadFile(dir + "/a.keepalived");
  EXPECT_TRUE(WaitForTrace("a", "A promotion was asked for: this server is not a standby."));
  StartKeepalived("b", standby);
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir + "/b.keepalived").find("Entering BACKUP STATE") != std::string::npos; }, 10s));

  auto host = Host();
  std::map<int, std::unique_ptr<LinkTerminal>> terminals;
  for (const int id : kTerminals) {
    auto& t = terminals[id] = Terminal(id);
    ASSERT_TRUE(t->Open()) << "terminal " << id;
    ASSERT_EQ(host->Frames(1), std::vector<std::string>{std::to_string(id) + "I"});
    ASSERT_TRUE(t->WaitForText(16, 1, "LOCK-H"));
    host->SendFrame(id, kForm);
    ASSERT_TRUE(t->WaitFor([](const auto& s) { return s.Text(16, 1, 6) != "LOCK-H"; }));
    if (id % 2 == 0) {
      t->Type("12");  // typed, not yet sent
      ASSERT_TRUE(t->WaitForText(1, 7, "12.."));
    }
  }
  // One form sent and answered: it moved on to the next field.
  terminals[11]->Type("4\r");
  ASSERT_EQ(host->Frames(1), std::vector<std::string>{"11RF01=114"});
  host->SendFrame(11, "Hu10");
  for (auto& [id, t] : terminals) t->Pump(50ms);
  ASSERT_TRUE(CaughtUp()) << Tail(Trace("b"));
  std::map<int, std::vector<std::string>> before;
  for (auto& [id, t] : terminals) before[id] = Seen(t->screen);

  const auto killed = Clock::now();
  if (GetParam() == Loss::Node) {
    // The active's machine dies: its keepalived, its server, its link.
    net->KillNode("a");
  } else {
    // Its server alone: the health check fails and the node gives the address up.
    ::kill(active, SIGKILL);  // reaped at the end, with the others
  }
  terminals.clear();
  host.reset();
  ASSERT_TRUE(Eventually([&] { return HoldsShared("b"); }, 20s)) << ReadFile(dir + "/b.keepalived");
  ASSERT_TRUE(WaitForTrace("b", "Promoted: " + std::to_string(kTerminals.size()) + " sessions held", 20s))
      << Tail(Trace("b"));
  const auto moved = Clock::now();

  host = Host();
  for (const auto& entry : before) {
    const int id = entry.first;
    const std::vector<std::string>& seen = entry.second;
    auto& t = terminals[id] = Terminal(id);
    ASSERT_TRUE(t->Open()) << "terminal " << id;
    EXPECT_TRUE(t->WaitFor([&](const auto& s) { return Seen(s) == seen; })) << "terminal " << id;
    EXPECT_EQ(Seen(t->screen), seen) << "terminal " << id;
  }
  std::printf("From the %s's death to the address moved and the standby promoted: %lld ms; to every terminal drawn again: %lld ms\n",
              GetParam() == Loss::Node ? "node" : "server",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(moved - killed).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  // No host hears of a session taken back; each field goes on where it
  // was, and the reply reaches the host through the shared address.
  EXPECT_TRUE(host->FramesFor(200ms).empty());
  for (auto& [id, t] : terminals) {
    t->Type("3\r");
    const auto frames = host->Frames(1);
    ASSERT_EQ(frames.size(), 1u) << "terminal " << id;
    if (id == 11)
      EXPECT_EQ(frames[0].substr(0, 4), "11RF");  // its reply is of the field it moved on to
    else
      EXPECT_EQ(frames[0], std::to_string(id) + (id % 2 == 0 ? "RF01=13123" : "RF01=113"));
  }
  for (const char* node : {"a", "b"})
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
      EXPECT_EQ(ReadFile(dir + "/" + node + ".err").find(report), std::string::npos) << ReadFile(dir + "/" + node + ".err");
}

INSTANTIATE_TEST_SUITE_P(Lost, Keepalived, ::testing::Values(Loss::Node, Loss::Server),
                         [](const auto& info) { return info.param == Loss::Node ? "Node" : "Server"; });

}  // namespace
}  // namespace e2e
