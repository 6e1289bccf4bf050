// The server under systemd, played by the test: a notify socket of its own
// named by NOTIFY_SOCKET, a watchdog period in WATCHDOG_USEC.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "e2e/Harness.h"

namespace e2e {
namespace {

// A Unix datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    // An array and not a literal, because mkdtemp writes the final name into it. A new directory
    // also ensures that the socket path does not exist yet, which bind requires.
    char templ[] = "/tmp/quillmark-notify-XXXXXX";
    dir_ = ::mkdtemp(templ);
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminator; leaving the last byte of the zeroed array alone provides it.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // A failure is only noted, so each test has to assert Bound() before it relies on the socket.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // bind leaves a file that close does not remove, and rmdir needs an empty directory, hence this
  // order.
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }

  struct Message {
    // When the test read the datagram, not when the server sent it.
    Clock::time_point at;
    std::string text;
  };
  // The next datagram within `wait`, or none.
  std::optional<Message> Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return Message{Clock::now(), std::string(buf, static_cast<size_t>(n))};
  }
  // Reads until a datagram holds `part`; every datagram read is kept.
  std::optional<Message> WaitFor(const std::string& part, std::chrono::milliseconds wait = 5000ms) {
    // One deadline for the whole search, so keep-alives arriving meanwhile do not prolong it.
    const auto end = Clock::now() + wait;
    while (Clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      auto m = Next(left);
      if (!m) break;
      seen.push_back(*m);
      if (m->text.find(part) != std::string::npos) return m;
    }
    return std::nullopt;
  }
  // Filled by WaitFor but not by Next; a test that calls Next itself must add what it wants
  // counted.
  std::vector<Message> seen;

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

const std::string kSettings = Settings("Map1 = \"127.0.0.50,127.0.0.50,50,50,False,16,40,VT220\"\n");
constexpr int kWatchdogUsec = 1000000;  // so a keep-alive every 500 ms

// Counts datagrams that contain `part`; one holding it twice still counts once.
int Count(const std::vector<NotifySocket::Message>& messages, const std::string& part) {
  int n = 0;
  for (const auto& m : messages) n += m.text.find(part) != std::string::npos;
  return n;
}

TEST(ServiceNotify, ReadyOnceBothPortsAcceptThenTheWatchdogAndTheStatus) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  Server server(kSettings, {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", std::to_string(kWatchdogUsec)}});
  ASSERT_TRUE(server.Start());
  auto ready = notify.WaitFor("READY=1");
  ASSERT_TRUE(ready) << server.Stderr() << server.Trace();
  // Told only once both listeners are open: both ports accept right away.
  Connection telnetProbe(server.TelnetPort(), "127.0.0.99");
  HostClient hostProbe(server.BasePort(), "127.0.0.1");
  EXPECT_TRUE(telnetProbe.Open());
  EXPECT_TRUE(hostProbe.Open());
  EXPECT_NE(ready->text.find("STATUS=Sessions: 0, hosts: 0"), std::string::npos) << ready->text;
  // Closed so that the status awaited later counts only the host and the terminal opened for it.
  hostProbe.Close();
  telnetProbe.Close();

  // The keep-alive at half the watchdog period.
  notify.seen.clear();
  const auto from = Clock::now();
  // Reads without a pause, because datagrams left waiting would all get the time of a late read.
  // 3000 ms at one beat per 500 ms makes 6; the limits of 5 and 8 leave room for timing.
  while (Clock::now() - from < 3000ms) {
    if (auto m = notify.Next(100ms)) notify.seen.push_back(*m);
  }
  const int beats = Count(notify.seen, "WATCHDOG=1");
  EXPECT_GE(beats, 5) << "expected about 6 in 3 s";
  EXPECT_LE(beats, 8);
  std::vector<Clock::time_point> at;
  // Only pure keep-alives are used for the gaps, each of which must stay below the full period of
  // 1 second.
  for (const auto& m : notify.seen)
    if (m.text == "WATCHDOG=1") at.push_back(m.at);
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_LT(at[i] - at[i - 1], std::chrono::microseconds(kWatchdogUsec)) << "beat " << i;

  // The status follows sessions and hosts within seconds.
  HostClient host = server.ReadyHost("127.0.0.2");
  TerminalClient terminal(server.TelnetPort(), "127.0.0.50");
  ASSERT_TRUE(terminal.WaitForText(16, 1, "LOCK-H"));
  const auto change = Clock::now();
  auto status = notify.WaitFor("STATUS=Sessions: 1, hosts: 1");
  ASSERT_TRUE(status);
  EXPECT_LT(status->at - change, 5000ms);

  EXPECT_EQ(server.Stop(), 0);
  // Works after the server has ended, since its datagrams stay queued in the test's socket.
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 2000ms));
  EXPECT_TRUE(server.WaitForTrace("Open file limit"));
}

TEST(ServiceNotify, NoReadyWhileAListenerCannotOpen) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  Server server(kSettings, {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", std::to_string(kWatchdogUsec)}});
  // Takes the base port before Start, so one of the two listeners is bound to fail.
  PortHolder busy(server.BasePort());
  ASSERT_TRUE(busy.Held());
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(notify.WaitFor("STATUS=The listeners could not be opened"));
  // 1500 ms without READY spans about three keep-alives, which WaitFor keeps in `seen`; that is
  // why at least 2 can be asked for next.
  EXPECT_FALSE(notify.WaitFor("READY=1", 1500ms));
  EXPECT_GE(Count(notify.seen, "WATCHDOG=1"), 2) << "the event thread still answers";
  EXPECT_EQ(server.Stop(), 1) << "closed after a listener failed";
}

TEST(ServiceNotify, NothingWithoutANotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");  // in case the tests themselves run under systemd
  NotifySocket notify;
  ASSERT_TRUE(notify.Bound());
  // Once with the variable empty and once without it. The watchdog period is set both times, to
  // show that it alone causes no messages.
  for (const char* socket : std::vector<const char*>{"", nullptr}) {
    std::map<std::string, std::string> env = {{"WATCHDOG_USEC", std::to_string(kWatchdogUsec)}};
    if (socket) env["NOTIFY_SOCKET"] = socket;
    Server server(kSettings, env);
    ASSERT_TRUE(server.StartReady());
    HostClient host = server.ReadyHost();
    // Longer than the 500 ms between keep-alives, so one sent here by mistake would turn up.
    EXPECT_FALSE(notify.Next(800ms)) << "nobody was told where it is";
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Stderr(), "");
  }
}

TEST(ServiceNotify, TheSoftOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The test needs a soft limit of 256 with a finite hard limit above it to be raised to.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
  rlimit low = before;
  // Only the soft limit is lowered, so the test process can raise it again without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Server server(kSettings);
  // Kept in a variable so that the old limit is restored before the assertion can leave the test.
  const bool started = server.StartReady();
  ::setrlimit(RLIMIT_NOFILE, &before);  // the server inherited the low one
  ASSERT_TRUE(started);
  EXPECT_TRUE(server.WaitForTrace("Open file limit raised from 256 to " + std::to_string(before.rlim_max) + "."))
      << server.Trace();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
