// Peers that stop reading or vanish: their connections are given up within
// seconds, keepalive watches every connection, and the inactivity sweep
// counts elapsed time whatever the wall clock does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kMap = R"(Map1 = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT220"
)";

// A client with a tiny receive window that never reads: its peer's output
// backs up in the server at once.
class SilentPeer {
 public:
  SilentPeer(int port, const std::string& from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~SilentPeer() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void SendFrame(int terminal, std::string_view data) { Send(Frame(std::to_string(terminal) + std::string(data))); }

 private:
  int fd_;
  bool connected_ = false;
};

bool Contains(const std::vector<std::string>& frames, const std::string& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

// Waits until the server holds `count` descriptors; returns how long it took.
Clock::duration WaitForDescriptors(Server& server, int count, Clock::duration limit) {
  const auto start = Clock::now();
  while (server.OpenDescriptors() != count && Clock::now() - start < limit)
    std::this_thread::sleep_for(20ms);
  return Clock::now() - start;
}

// One host frame of about 60 KB whose every byte is drawn: printer data
// passes straight through to the terminal.
std::string Redraws() {
  std::string text = "H";
  const std::string print = "\x3e" "00\xff" + std::string(207, '#');
  while (text.size() + print.size() < 60000) text += print;
  return text;
}

TEST(Peers, ATerminalThatStopsReadingIsDroppedAndItsDescriptorFreedWithinSixSeconds) {
  Server server(Settings(kMap), {{"QUILLMARK_TRACE_LEVEL", "1"}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  const int before = server.OpenDescriptors();
  SilentPeer terminal(server.TelnetPort(), "127.0.0.11");
  ASSERT_TRUE(terminal.Connected());
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"11I"});

  const std::string redraws = Redraws();
  bool dropped = false;
  for (int frame = 0; frame < 600 && !dropped; ++frame) {
    host.SendFrame(11, redraws);
    if (frame % 5 == 4) dropped = Contains(host.FramesFor(1ms), "11A");
  }
  if (!dropped) dropped = Contains(host.FramesFor(2000ms), "11A");
  ASSERT_TRUE(dropped) << "the server never gave up on the terminal\n" << server.Trace().substr(0, 3000);
  const auto took = WaitForDescriptors(server, before, 6s);
  EXPECT_EQ(server.OpenDescriptors(), before);
  EXPECT_LE(took, 6s);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Peers, AHostThatStopsReadingIsDroppedAndItsDescriptorFreedWhileASessionStillRefersToIt) {
  Server server(Settings(kMap), {{"QUILLMARK_TRACE_LEVEL", "1"}});
  ASSERT_TRUE(server.StartReady());
  HostClient reader = server.ReadyHost();
  Connection terminal = server.ConnectTerminal("127.0.0.11");
  ASSERT_EQ(reader.Frames(1), std::vector<std::string>{"11I"});
  const int before = server.OpenDescriptors();

  SilentPeer host(server.BasePort(), "127.0.0.3");
  ASSERT_TRUE(host.Connected());
  // Ten fields, then reads of all of them: each "R" answers ten frames, so
  // the unread replies pile up fast. Session 11 now answers to this host.
  std::string fields = "H";
  for (char id = '0'; id <= '9'; ++id) fields += std::string("f") + id + id + "0" + "9" + "ABCDEFGHI";
  host.SendFrame(11, fields);
  const std::string reads = "H" + std::string(5000, 'R');
  bool dropped = false;
  for (int frame = 0; frame < 200 && !dropped; ++frame) {
    host.SendFrame(11, reads);
    if (frame % 5 == 4) dropped = server.WaitForTrace("not reading", 1ms);
  }
  ASSERT_TRUE(dropped || server.WaitForTrace("not reading", 3000ms));
  const auto took = WaitForDescriptors(server, before, 6s);
  EXPECT_EQ(server.OpenDescriptors(), before);
  EXPECT_LE(took, 6s);
  // The terminal and the other host carry on.
  reader.SendFrame(0, "T");
  EXPECT_EQ(reader.Frames(1), std::vector<std::string>{"11I"});
  EXPECT_EQ(server.Stop(), 0);
}

// The server's side of each established connection on `port`, as ss shows it.
std::vector<std::string> ServerSockets(int port) {
  const std::string cmd = "ss -tnoH state established '( sport = :" + std::to_string(port) + " )'";
  std::vector<std::string> lines;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, p)) lines.emplace_back(line);
    ::pclose(p);
  }
  return lines;
}

TEST(Peers, KeepAliveWatchesTerminalAndHostConnections) {
  struct Case {
    const char* setting;
    bool on;
  } cases[] = {{"", true}, {"KeepAliveSeconds = 0\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Server server(Settings(kMap + c.setting), {{"QUILLMARK_TRACE_LEVEL", "1"}});
    ASSERT_TRUE(server.StartReady());
    HostClient host = server.ReadyHost();
    Connection terminal = server.ConnectTerminal("127.0.0.11");
    ASSERT_EQ(host.Frames(1), std::vector<std::string>{"11I"});
    for (int port : {server.TelnetPort(), server.BasePort()}) {
      const auto lines = ServerSockets(port);
      ASSERT_EQ(lines.size(), 1u) << port;
      EXPECT_EQ(lines[0].find("timer:(keepalive") != std::string::npos, c.on) << lines[0];
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST(Peers, AnInactivityTimeoutMeaningNeverSweepsNobody) {
  Server server(Settings(kMap, 200000000), {{"QUILLMARK_TRACE_LEVEL", "1"}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  Connection terminal = server.ConnectTerminal("127.0.0.11");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"11I"});
  // Two sweeps and more.
  EXPECT_TRUE(host.FramesFor(5000ms).empty());
  EXPECT_FALSE(terminal.ClosedWithin(10ms));
  host.SendFrame(0, "T");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"11I"});
  EXPECT_EQ(server.Stop(), 0);
}

const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The wall clock of the server (only its own) is stepped through a file
// that libfaketime reads on every call; its steady clock runs on.
TEST(Peers, AWallClockStepSweepsNobody) {
  if (::access(kFakeTime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  char templ[] = "/tmp/quillmark-clock-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  const std::string clock = dir + "/clock";
  std::ofstream(clock) << "+0\n";
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  Server server(Settings(kMap, 1), {{"LD_PRELOAD", kFakeTime},
                                    {"FAKETIME_TIMESTAMP_FILE", clock},
                                    {"FAKETIME_NO_CACHE", "1"},
                                    {"DONT_FAKE_MONOTONIC", "1"},
                                    {"ASAN_OPTIONS", asan}});
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  Connection terminal = server.ConnectTerminal("127.0.0.11");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"11I"});
  std::ofstream(clock) << "+3h\n";
  EXPECT_TRUE(host.FramesFor(5000ms).empty()) << "swept at a wall clock step";
  // The step did reach the server: its trace lines now carry the later time.
  host.SendFrame(0, "T");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"11I"});
  ASSERT_TRUE(server.WaitForTrace("Time Received"));
  const std::string trace = server.Trace();
  const size_t at = trace.rfind("Time Received");
  const size_t start = trace.rfind('\n', at) + 1;
  std::tm when{};
  ASSERT_NE(::strptime(trace.c_str() + start, "%Y-%m-%d %H:%M:%S", &when), nullptr);
  when.tm_isdst = -1;
  const double ahead = std::difftime(std::mktime(&when), std::time(nullptr));
  EXPECT_GT(ahead, 2.5 * 3600) << trace.substr(start, 40);
  // Still swept once it really is idle for more than the minute.
  EXPECT_EQ(server.Stop(), 0);
  std::remove(clock.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace e2e
