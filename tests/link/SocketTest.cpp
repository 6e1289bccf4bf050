// Connected sockets against a plain client on loopback: keepalive on
// accepted connections, a close that cannot be held up by the peer, and
// output buffers that give their room back.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/EventLoop.h"
#include "link/Acceptor.h"
#include "link/Socket.h"
#include "support/RunUntil.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The zeroed address has port 0, so bind picks a free port and getsockname reads it back. The
// descriptor is closed before returning, which lets the listener bind that port.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds. These
// add the same amount each time, so compare two counts and don't read one as a total.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

using testing::RunUntil;

// The value stays -1 when getsockopt fails, which keeps a failed query apart from an option that
// is off.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

struct KeepAliveSeen {
  int on = -1, idle = -1, interval = -1, probes = -1, userTimeout = -1;
};

// A listener, the server side of one accepted connection and its client.
struct Pair {
  // OnAccept is set before Listen, and the options are read from the raw handle before a Socket
  // takes it over, so seen holds what the acceptor had set by then.
  explicit Pair(int32_t keepAliveSeconds, int clientReceiveBuffer = 0) {
    const int port = FreePort();
    listener.OnAccept = [this](Socket::Handle handle) {
      const int fd = handle.native_handle();
      seen = {IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
              IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT),
              IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
      server = std::make_unique<Socket>();
      server->SetHandle(std::move(handle));
    };
    listener.Listen("127.0.0.1", port, true, keepAliveSeconds);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer has to be set before connect, because TCP settles its window scaling
    // during the connection handshake.
    if (clientReceiveBuffer > 0)
      ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The client is connected by the kernel's backlog already; the loop must still run for the
    // acceptor to hand over the server side.
    EXPECT_TRUE(RunUntil([&] { return server != nullptr; }, 3s));
  }
  // Both ends and the listener are closed first, then the loop runs for 50 ms so that pending
  // handlers finish while the listener object still exists.
  ~Pair() {
    if (client >= 0) ::close(client);
    server.reset();
    listener.Close();
    RunUntil([] { return false; }, 50ms);
  }

  // Queues `total` bytes in pieces, all before the loop runs again.
  void SendBurst(size_t total) {
    // Pieces are 64 KiB, so a total that is not a multiple of that is rounded up to the next whole
    // piece.
    const std::string piece(64 * 1024, 'x');
    for (size_t sent = 0; sent < total; sent += piece.size()) server->Send(piece);
  }

  Acceptor listener;
  std::unique_ptr<Socket> server;
  int client = -1;
  KeepAliveSeen seen;
};

// Reads everything until the server closes, on its own thread.
struct Reader {
  // The thread starts in the initializer list and uses bytes and closed at once. Members are
  // initialized in declaration order, so thread must stay the last one.
  explicit Reader(int fd)
      : thread([this, fd] {
          char buf[65536];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) bytes += static_cast<size_t>(n);
          // Set after an orderly end and after a reset or other error alike, since the loop stops
          // at any result that is not positive.
          closed = true;
        }) {}
  // Blocks until recv ends, so a test must have the connection closed or shut down before a Reader
  // leaves its scope.
  ~Reader() { thread.join(); }
  std::atomic<size_t> bytes{0};
  std::atomic<bool> closed{false};
  std::thread thread;
};

// 3 MiB, exactly 48 pieces of 64 KiB, so SendBurst queues this amount with no rounding.
constexpr size_t kBurst = 3u << 20;

// The user timeout is the idle time plus all probes, in milliseconds: for 60 s, (60 + 3 * 10) *
// 1000 = 90000. A setting of 100000 is first cut to 32767, which gives 32797000.
TEST(Socket, AcceptedConnectionsGetKeepAliveAndAUserTimeout) {
  struct Case {
    int32_t setting;
    KeepAliveSeen expected;
  } cases[] = {
      {60, {1, 60, 10, 3, 90000}},
      {1, {1, 1, 10, 3, 31000}},
      {100000, {1, 32767, 10, 3, 32797000}},  // the kernel's longest idle time
      {0, {0, -2, 10, 3, 0}},                 // off: idle time is left as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Pair pair(c.setting);
    ASSERT_NE(pair.server, nullptr);
    EXPECT_EQ(pair.seen.on, c.expected.on);
    EXPECT_EQ(pair.seen.userTimeout, c.expected.userTimeout);
    // With keepalive off the idle time, interval and probes are not compared, so the -2 in that
    // row is never looked at.
    if (c.expected.on == 1) {
      EXPECT_EQ(pair.seen.idle, c.expected.idle);
      EXPECT_EQ(pair.seen.interval, c.expected.interval);
      EXPECT_EQ(pair.seen.probes, c.expected.probes);
    }
  }
}

TEST(Socket, OutputBuffersShrinkBackAfterABurstHasLeft) {
  Pair pair(0);
  ASSERT_NE(pair.server, nullptr);
  pair.SendBurst(kBurst);
  // The loop has not run since the burst, so the buffer must have grown to hold all of it.
  EXPECT_GE(pair.server->OutputCapacity(), kBurst);
  {
    Reader reader(pair.client);
    EXPECT_TRUE(RunUntil([&] { return reader.bytes >= kBurst; }, 10s));
    EXPECT_TRUE(RunUntil([&] { return pair.server->OutputCapacity() <= Socket::kIdleOutputCapacity; }, 2s))
        << pair.server->OutputCapacity();
    // Still usable afterwards.
    pair.server->Send("after");
    // The 5 is the length of "after". The shutdown that follows ends the reader's recv, without
    // which its destructor would wait forever.
    EXPECT_TRUE(RunUntil([&] { return reader.bytes >= kBurst + 5; }, 2s));
    ::shutdown(pair.client, SHUT_RDWR);
  }
  EXPECT_EQ(pair.server->State(), Socket::State::Connected);
}

TEST(Socket, CloseLetsAReadingPeerTakeEverythingQueued) {
  Pair pair(0);
  ASSERT_NE(pair.server, nullptr);
  pair.SendBurst(kBurst);
  // Close is called with the whole burst queued and before the peer reads anything, so the data
  // can only arrive if closing waits for the output.
  pair.server->Close();
  Reader reader(pair.client);
  EXPECT_TRUE(RunUntil([&] { return reader.closed.load(); }, 10s));
  EXPECT_EQ(reader.bytes, kBurst);
}

TEST(Socket, CloseOfAConnectionWhosePeerDoesNotReadEndsWithinTheDeadline) {
  // The small client buffer, which nobody reads, keeps the burst from disappearing into the kernel
  // and leaves output stuck in the server.
  Pair pair(0, 4096);
  ASSERT_NE(pair.server, nullptr);
  pair.SendBurst(kBurst);
  RunUntil([] { return false; }, 200ms);
  // Counted after 200 ms of loop time, when the connection has settled. The client stays open, so
  // the one descriptor that goes is the server's.
  const int before = OpenDescriptors();
  const auto closed = Clock::now();
  pair.server->Close();
  EXPECT_TRUE(RunUntil([&] { return OpenDescriptors() == before - 1; }, 6s));
  const auto took = Clock::now() - closed;
  // The lower bound shows that the peer was given its time to read before being cut off; 100 ms of
  // tolerance covers timer inaccuracy.
  EXPECT_GE(took, Socket::kDrainDeadline - 100ms);
  EXPECT_LE(took, 5s);
  // Reset, not drained: what the client reads ends far short of the burst.
  Reader reader(pair.client);
  EXPECT_TRUE(RunUntil([&] { return reader.closed.load(); }, 2s));
  EXPECT_LT(reader.bytes, kBurst);
}

}  // namespace
}  // namespace quillmark
