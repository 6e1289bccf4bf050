// The operator's console against peers that would shut the operator out:
// silent connections, event streams by the dozen, guessed tokens, a process
// out of descriptors; and the forms of request it must answer as HTTP says.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/ConsoleClient.h"
#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kToken = "s3cret-s3cret-s3cret";
const std::string kBearer = "Authorization: Bearer " + kToken + "\r\n";

std::string LimitsSettings(int port, std::string_view more) {
  return Settings(R"(Map1 = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT220"
)") + "AdminPort = " + std::to_string(port) + "\n" + std::string(more);
}

// A plain IPv4 or IPv6 socket connected from `from` (empty: any).
int Dial(int port, const std::string& from, const std::string& to = "127.0.0.1") {
  if (to.find(':') == std::string::npos) return quillmark::testing::ConnectFrom(port, from, to);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 remote{};
  remote.sin6_family = AF_INET6;
  remote.sin6_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET6, to.c_str(), &remote.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What one `request` on a fresh connection brings back before the server
// closes it (within `wait`).
std::string Exchange(int fd, const std::string& request, std::chrono::milliseconds wait = 3000ms) {
  std::string received;
  if (fd < 0) return received;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return received;
  }
  const auto end = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

// Connections from one address (64 unless told), each re-opened as soon as
// the server drops it: silent ones, or event streams read as a browser
// reads them.
class Attacker {
 public:
  enum class Kind { Silent, Streams };

  Attacker(int port, std::string from, Kind kind, size_t connections = 64)
      : port_(port), from_(std::move(from)), kind_(kind), connections_(connections) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Attacker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> opened{0};
  std::atomic<int> heldPastTheDeadline{0};  // silent ones dropped after 4 s or more
  std::atomic<int> streamsAnswered{0};      // event streams that got their events
  std::atomic<int> mostStreamsAtOnce{0};
  std::atomic<int> streamsNow{0};
  std::atomic<int> refused429{0};

 private:
  struct Slot {
    int fd = -1;
    Clock::time_point since;
    std::string received;
    bool counted = false;
  };

  void Open(Slot& slot) {
    slot.fd = Dial(port_, from_);
    slot.since = Clock::now();
    slot.received.clear();
    slot.counted = false;
    if (slot.fd < 0) return;
    ++opened;
    if (kind_ == Kind::Streams) {
      const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                                  kBearer + "\r\n";
      if (::send(slot.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) Drop(slot);
    }
  }

  void Drop(Slot& slot) {
    if (kind_ == Kind::Silent && Clock::now() - slot.since >= 4s) ++heldPastTheDeadline;
    if (slot.received.rfind("HTTP/1.1 429", 0) == 0) ++refused429;
    ::close(slot.fd);
    slot.fd = -1;
  }

  void Run() {
    std::vector<Slot> slots(connections_);
    std::vector<pollfd> polled;
    while (!stop_) {
      polled.clear();
      for (Slot& slot : slots) {
        if (slot.fd < 0) Open(slot);
        polled.push_back(pollfd{slot.fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), 20) < 0) continue;
      int streams = 0;
      for (size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (slot.fd >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buffer[16384];
          const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            Drop(slot);
            continue;
          }
          // A stream keeps only its head and latest bytes, as the test needs no more.
          if (slot.received.size() < 4096) slot.received.append(buffer, static_cast<size_t>(n));
          if (!slot.counted && slot.received.find("event: lists") != std::string::npos) {
            slot.counted = true;
            ++streamsAnswered;
          }
        }
        if (slot.fd >= 0 && slot.received.rfind("HTTP/1.1 200", 0) == 0) ++streams;
      }
      streamsNow = streams;
      if (streams > mostStreamsAtOnce) mostStreamsAtOnce = streams;
    }
    for (Slot& slot : slots)
      if (slot.fd >= 0) ::close(slot.fd);
  }

  int port_;
  std::string from_;
  Kind kind_;
  size_t connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ConsoleLimits : public ::testing::Test {
 protected:
  ConsoleLimits() : ConsoleLimits("AdminToken = \"" + kToken + "\"\n") {}
  explicit ConsoleLimits(const std::string& more) : port(FreePort()), server(LimitsSettings(port, more)) {}
  void SetUp() override {
    ASSERT_TRUE(server.StartReady());
    ASSERT_TRUE(WaitForPort(port, 3000ms));
  }
  void TearDown() override { EXPECT_EQ(server.Stop(), 0); }

  // The operator, from an address of its own, is answered within a second,
  // every time, for as long as `attack` lasts.
  void OperatorIsServedDuring(std::chrono::milliseconds attack) {
    ConsoleClient operatorsBrowser(port, "127.0.0.60");
    int asked = 0;
    const auto end = Clock::now() + attack;
    // At least eleven requests however slow a loaded machine makes each:
    // the attack goes on until the caller stops it.
    const auto latest = end + 30s;
    while ((Clock::now() < end || asked <= 10) && Clock::now() < latest) {
      const auto start = Clock::now();
      const HttpAnswer answer = operatorsBrowser.Get(asked % 2 ? "/api/sessions" : "/healthz", kBearer);
      const auto took = Clock::now() - start;
      EXPECT_EQ(answer.status, 200) << "request " << asked;
      EXPECT_LT(took, 1000ms) << "request " << asked;
      ++asked;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(asked, 10);
  }

  int port;
  Server server;
};

TEST_F(ConsoleLimits, SixtyFourSilentConnectionsReopenedAsDroppedLeaveTheOperatorServed) {
  Attacker attacker(port, "127.0.0.50", Attacker::Kind::Silent);
  // Long enough for the first ones held to be dropped and taken again.
  OperatorIsServedDuring(7000ms);
  attacker.Stop();
  EXPECT_GE(attacker.heldPastTheDeadline, 8) << "those let in are dropped at the head deadline";
  EXPECT_GT(attacker.opened, 64);
}

TEST_F(ConsoleLimits, SixtyFourEventStreamsFromOneAddressLeaveTheOperatorServed) {
  Attacker attacker(port, "127.0.0.51", Attacker::Kind::Streams);
  OperatorIsServedDuring(3000ms);
  attacker.Stop();
  EXPECT_GE(attacker.streamsAnswered, 1) << "the streams let in are served";
  EXPECT_LE(attacker.mostStreamsAtOnce, 4);
  EXPECT_GE(attacker.refused429, 1) << "a stream beyond four is answered 429";
}

// Four streams from each of sixteen addresses, each re-opened when refused:
// they get the places for streams, half of all, and requests the rest.
class ConsoleOnLoopbackWithoutToken : public ConsoleLimits {
 protected:
  ConsoleOnLoopbackWithoutToken() : ConsoleLimits("") {}
};

TEST_F(ConsoleOnLoopbackWithoutToken, SixteenAddressesOfEventStreamsLeaveRequestsAnswered) {
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (int a = 1; a <= 16; ++a)
    attackers.push_back(
        std::make_unique<Attacker>(port, "127.0.0." + std::to_string(100 + a), Attacker::Kind::Streams, 4));
  std::atomic<bool> sampling{true};
  std::atomic<int> mostInAll{0};
  std::thread sampler([&] {
    while (sampling) {
      int now = 0;
      for (const auto& attacker : attackers) now += attacker->streamsNow;
      if (now > mostInAll) mostInAll = now;
      std::this_thread::sleep_for(10ms);
    }
  });
  // Until the streams have taken their places, however slow the machine.
  const auto filling = Clock::now() + 10s;
  while (mostInAll < 32 && Clock::now() < filling) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(mostInAll, 32) << "every place for a stream taken";
  OperatorIsServedDuring(3000ms);
  // A stream of its own is refused at once, not left waiting.
  Connection operatorsStream(port, "127.0.0.60");
  operatorsStream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_TRUE(operatorsStream.ClosedWithin(2000ms));
  EXPECT_EQ(operatorsStream.Received().rfind("HTTP/1.1 429", 0), 0u) << operatorsStream.Received();
  sampling = false;
  sampler.join();
  int refused = 0;
  for (auto& attacker : attackers) {
    attacker->Stop();
    EXPECT_LE(attacker->mostStreamsAtOnce, 4);
    refused += attacker->refused429;
  }
  EXPECT_LE(mostInAll, 32);
  EXPECT_GE(refused, 32) << "the streams beyond the places are answered 429";
  // Once they have gone, the operator's page gets its stream.
  HttpAnswer stream;
  for (int tries = 0; tries < 40 && stream.status != 200; ++tries) {
    Connection again(port, "127.0.0.60");
    again.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    again.ReadUntil([](const std::string& r) { return r.find("event: lists") != std::string::npos; }, 1000ms);
    stream = ParseAnswer(again.Received());
    if (stream.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(stream.status, 200);
}

// Nine guesses from each of 500 addresses, none reaching its own address's
// limit: beyond a hundred, every guess is answered 429, and a right token
// still works from an address that has not guessed.
TEST_F(ConsoleLimits, GuessingSpreadOverFiveHundredAddressesIsLimitedAndTraced) {
  constexpr int kAddresses = 500;
  constexpr int kGuesses = 9;
  const auto address = [](int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  std::atomic<int> unauthorized{0}, tooMany{0}, other{0};
  const auto start = Clock::now();
  std::vector<std::thread> guessers;
  for (int t = 0; t < 10; ++t) {
    guessers.emplace_back([&, t] {
      for (int g = 0; g < kGuesses; ++g) {
        for (int i = t; i < kAddresses; i += 10) {
          if (Clock::now() - start > 40s) return;  // bounded, whatever the machine
          const std::string guess = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAuthorization: Bearer guess-" + std::to_string(i) + "-" +
                                    std::to_string(g) + "-guess\r\n\r\n";
          const int status = ParseAnswer(Exchange(Dial(port, address(i)), guess)).status;
          ++(status == 401 ? unauthorized : status == 429 ? tooMany : other);
        }
      }
    });
  }
  for (auto& guesser : guessers) guesser.join();
  ASSERT_LT(Clock::now() - start, 40s) << "the guessing took too long to say anything";
  EXPECT_EQ(unauthorized, 100) << "a hundred a minute over all addresses are checked";
  EXPECT_EQ(tooMany, kAddresses * kGuesses - 100);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ConsoleClient(port, "127.0.0.60").Get("/healthz", kBearer).status, 200)
      << "the right token from an address that has not guessed";
  HttpAnswer guesser = ConsoleClient(port, address(7)).Get("/healthz", kBearer);
  EXPECT_EQ(guesser.status, 429) << "a guessing address is not heard";
  EXPECT_EQ(guesser.headers["retry-after"], "60");
  const std::string line = "101 wrong tokens within a minute over all addresses, from ";
  ASSERT_TRUE(server.WaitForTrace(line));
  const std::string trace = server.Trace();
  const size_t at = trace.find(line);
  const std::string text = trace.substr(at, trace.find('\n', at) - at);
  EXPECT_NE(text.find("addresses: 127.1.0."), std::string::npos) << text;
  EXPECT_NE(text.find(" more; beyond 100 a minute, wrong tokens are answered 429"), std::string::npos) << text;
  EXPECT_EQ(trace.find("over all addresses", at + line.size()), std::string::npos) << "one line a minute";
  EXPECT_EQ(trace.find("10 wrong tokens from 127.1."), std::string::npos) << "no address reached its own limit";
}

// The line once a minute: the guesses refused after the first line are
// counted in the next, a minute later, without any request to bring it.
TEST_F(ConsoleLimits, GuessesRefusedAfterTheFirstLineAreTracedAMinuteLater) {
  const auto guess = [&](const std::string& from) {
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer guess-guess-guess-guess\r\n\r\n";
    return ParseAnswer(Exchange(Dial(port, from), request)).status;
  };
  for (int i = 0; i < 100; ++i) EXPECT_EQ(guess("127.2.0." + std::to_string(i + 1)), 401) << i;
  const auto first = Clock::now();
  EXPECT_EQ(guess("127.2.1.1"), 429);
  ASSERT_TRUE(server.WaitForTrace("101 wrong tokens within a minute over all addresses, from 101 addresses: "));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(guess("127.2.2." + std::to_string(i / 2 + 1)), 429) << i;
  const std::string next = "20 wrong tokens within a minute over all addresses, from 10 addresses: 127.2.2.1, "
                           "127.2.2.2, 127.2.2.3, 127.2.2.4, 127.2.2.5, 127.2.2.6, 127.2.2.7, 127.2.2.8, "
                           "127.2.2.9, 127.2.2.10; beyond 100 a minute, wrong tokens are answered 429";
  EXPECT_FALSE(server.WaitForTrace(next, 50s)) << "not before the minute is up";
  ASSERT_TRUE(server.WaitForTrace(next, 20s));
  EXPECT_GE(Clock::now() - first, 59s);
}

TEST_F(ConsoleLimits, ARefusedRequestHoldsNoPlace) {
  for (const std::string& credentials : {std::string(), std::string("Authorization: Bearer wrong-wrong-wrong!\r\n")}) {
    Connection c(port, "127.0.0.64");
    c.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + credentials + "\r\n");
    EXPECT_TRUE(c.ClosedWithin(2000ms)) << credentials;
    EXPECT_EQ(c.Received().rfind("HTTP/1.1 401", 0), 0u) << credentials;
  }
  Connection foreign(port, "127.0.0.64");
  foreign.Send("GET /healthz HTTP/1.1\r\nHost: elsewhere.example\r\n" + kBearer + "\r\n");
  EXPECT_TRUE(foreign.ClosedWithin(2000ms));
  EXPECT_EQ(foreign.Received().rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(ConsoleLimits, AConnectionMustSendItsRequestHeadWithinFiveSeconds) {
  const auto start = Clock::now();
  Connection silent(port, "127.0.0.52");
  Connection dribbling(port, "127.0.0.52");
  Connection answered(port, "127.0.0.52");
  answered.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + kBearer + "\r\n");
  ASSERT_TRUE(answered.ReadUntil([](const std::string& r) { return r.find("\r\n\r\nok") != std::string::npos; }));
  // A byte at a time keeps the connection busy but never completes a head.
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (size_t i = 0; i < head.size() && Clock::now() - start < 6500ms && !dribbling.ClosedWithin(250ms); ++i)
    dribbling.Send(head.substr(i, 1));
  EXPECT_TRUE(dribbling.ClosedWithin(0ms));
  EXPECT_TRUE(silent.ClosedWithin(100ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 6000ms);
  EXPECT_FALSE(answered.ClosedWithin(500ms)) << "a connection that asked and was answered may wait longer";
}

TEST_F(ConsoleLimits, EightConnectionsAndFourStreamsPerAddress) {
  std::vector<Connection> held;
  for (int i = 0; i < 8; ++i) held.emplace_back(port, "127.0.0.53");
  Connection ninth(port, "127.0.0.53");
  const auto start = Clock::now();
  EXPECT_TRUE(ninth.ClosedWithin(1000ms));
  EXPECT_LT(Clock::now() - start, 500ms) << "refused at once";
  EXPECT_EQ(ninth.Received(), "");
  for (auto& c : held) EXPECT_FALSE(c.ClosedWithin(0ms));
  EXPECT_EQ(ConsoleClient(port, "127.0.0.54").Get("/healthz", kBearer).status, 200) << "another address";
  held.clear();
  std::this_thread::sleep_for(200ms);  // until the server has seen them go

  std::vector<Connection> streams;
  const std::string ask = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + kBearer + "\r\n";
  for (int i = 0; i < 5; ++i) {
    streams.emplace_back(port, "127.0.0.53");
    streams.back().Send(ask);
    ASSERT_TRUE(streams.back().ReadUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(streams[i].Received().rfind("HTTP/1.1 200", 0), 0u) << i;
  EXPECT_EQ(streams[4].Received().rfind("HTTP/1.1 429", 0), 0u);
  EXPECT_TRUE(streams[4].ClosedWithin(1000ms));
  // One that ends makes room for another.
  streams[0].Close();
  const HttpAnswer again = [&] {
    HttpAnswer answer;
    for (int tries = 0; tries < 20 && answer.status != 200; ++tries) {
      Connection c(port, "127.0.0.53");
      c.Send(ask);
      c.ReadUntil([](const std::string& r) { return r.find("event: lists") != std::string::npos; }, 1000ms);
      answer = ParseAnswer(c.Received());
      if (answer.status != 200) std::this_thread::sleep_for(50ms);
    }
    return answer;
  }();
  EXPECT_EQ(again.status, 200);
}

TEST_F(ConsoleLimits, SixtyFourConnectionsThatAskedAreAllAtOnce) {
  const std::string ask = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + kBearer + "\r\n";
  std::vector<Connection> keptAlive;
  for (int a = 0; a < 8; ++a) {
    for (int i = 0; i < 8; ++i) {
      keptAlive.emplace_back(port, "127.0.1." + std::to_string(a + 1));
      keptAlive.back().Send(ask);
      ASSERT_TRUE(keptAlive.back().ReadUntil([](const std::string& r) { return r.find("\r\n\r\nok") != std::string::npos; }));
    }
  }
  // Silent ones do not take a place among them.
  Connection silent(port, "127.0.0.55");
  const HttpAnswer beyond = ConsoleClient(port, "127.0.0.56").Get("/healthz", kBearer);
  EXPECT_EQ(beyond.status, 429);
  keptAlive.back().Close();
  HttpAnswer after;
  for (int tries = 0; tries < 20 && after.status != 200; ++tries) {
    after = ConsoleClient(port, "127.0.0.56").Get("/healthz", kBearer);
    if (after.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after.status, 200);
  EXPECT_FALSE(silent.ClosedWithin(0ms));
}

TEST_F(ConsoleLimits, AnEventStreamWithoutTheTokenIsNeverOpened) {
  for (const std::string& credentials : {std::string(), std::string("Authorization: Bearer wrong-wrong-wrong!\r\n"),
                                         std::string("Cookie: quillmark_token=nope\r\n")}) {
    Connection c(port, "127.0.0.57");
    c.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + credentials + "\r\n");
    c.ReadFor(500ms);
    EXPECT_EQ(c.Received().rfind("HTTP/1.1 401", 0), 0u) << credentials;
    EXPECT_EQ(c.Received().find("event:"), std::string::npos) << credentials;
    EXPECT_EQ(c.Received().find("text/event-stream"), std::string::npos) << credentials;
  }
}

TEST_F(ConsoleLimits, TenWrongTokensLockTheAddressOutAndSaySoOnce) {
  ConsoleClient guesser(port, "127.0.0.58");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(guesser.Get("/healthz", "Authorization: Bearer guess-" + std::to_string(i) + "-guess-guess\r\n").status,
              401)
        << i;
  HttpAnswer locked = guesser.Get("/healthz", kBearer);
  EXPECT_EQ(locked.status, 429) << "even the right token, for a minute";
  EXPECT_EQ(locked.headers["retry-after"], "60");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(guesser.Get("/?token=guess" + std::to_string(i)).status, 429);
  EXPECT_EQ(ConsoleClient(port, "127.0.0.59").Get("/healthz", kBearer).status, 200) << "another address";
  const std::string line = "10 wrong tokens from 127.0.0.58 within a minute: its requests are answered 429 for a minute";
  ASSERT_TRUE(server.WaitForTrace(line));
  const std::string trace = server.Trace();
  EXPECT_EQ(trace.find(line), trace.rfind(line)) << "one line a minute";
  // Asking without a token is no guess.
  ConsoleClient forgetful(port, "127.0.0.61");
  for (int i = 0; i < 15; ++i) EXPECT_EQ(forgetful.Get("/healthz").status, 401);
  EXPECT_EQ(forgetful.Get("/healthz", kBearer).status, 200);
}

TEST_F(ConsoleLimits, TheBearerSchemeIsMatchedInAnyCase) {
  ConsoleClient console(port);
  for (const char* scheme : {"Bearer", "bearer", "BEARER", "bEaReR"})
    EXPECT_EQ(console.Get("/healthz", std::string("Authorization: ") + scheme + " " + kToken + "\r\n").status, 200)
        << scheme;
  EXPECT_EQ(console.Get("/healthz", "Authorization: Basic " + kToken + "\r\n").status, 401);
}

// Seconds of CPU the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); the third is the first after the name.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class ConsoleOutOfDescriptors : public ConsoleLimits {
 protected:
  ConsoleOutOfDescriptors() : ConsoleLimits("") {}
};

TEST_F(ConsoleOutOfDescriptors, TheAcceptLoopWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks each access to an error category
  // through a pipe, which a process out of descriptors cannot open: the
  // first failed accept would be reported as a bad object.
  GTEST_SKIP() << "a sanitized server cannot run out of descriptors";
#endif
  rlimit saved{};
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(server.OpenDescriptors());
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  // Connections the kernel completes and the server cannot take.
  std::vector<Connection> waiting;
  for (int i = 0; i < 3; ++i) waiting.emplace_back(port, "127.0.0.62");
  std::this_thread::sleep_for(200ms);
  const double before = CpuSeconds(server.Pid());
  std::this_thread::sleep_for(1000ms);
  const double used = CpuSeconds(server.Pid()) - before;
  EXPECT_LT(used, 0.2) << "seconds of CPU in one second out of descriptors";
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  // With descriptors again, the console takes them and serves.
  const auto start = Clock::now();
  const HttpAnswer answer = ConsoleClient(port, "127.0.0.63").Get("/healthz");
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(Clock::now() - start, 1000ms);
}

TEST(ConsoleToken, AShorterOneThanSixteenCharactersDoesNotOpenTheConsole) {
  struct Case {
    std::string token;
    bool opens;
  };
  for (const Case& c : {Case{"fifteen-chars!!", false}, Case{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                               "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                               "\xC3\xA9",
                                                               false},
                        Case{"sixteen-chars!!!", true}}) {
    const int adminPort = FreePort();
    Server other(LimitsSettings(adminPort, "AdminToken = \"" + c.token + "\"\n"));
    ASSERT_TRUE(other.StartReady());
    EXPECT_EQ(WaitForPort(adminPort, c.opens ? 3000ms : 300ms), c.opens) << c.token;
    const std::string line = "The console is not opened: AdminToken is shorter than 16 characters";
    if (c.opens)
      EXPECT_EQ(other.Trace().find(line), std::string::npos) << c.token;
    else
      EXPECT_TRUE(other.WaitForTrace(line)) << c.token;
    EXPECT_EQ(other.Trace().find(c.token), std::string::npos) << "never the token itself";
    EXPECT_EQ(other.Stop(), 0);
  }
}

// Requests as HTTP has them, on a console without a token.
class ConsoleRequests : public ConsoleLimits {
 protected:
  ConsoleRequests() : ConsoleLimits("") {}
};

TEST_F(ConsoleRequests, AreAnsweredAsHttpSays) {
  HostClient host = server.ReadyHost();
  TerminalClient t(server.TelnetPort(), "127.0.0.12");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"12I"});
  ConsoleClient console(port);
  struct Case {
    const char* name;
    std::string method, target, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"TwoHostHeaders", "GET", "/healthz", "Host: " + console.OwnHost() + "\r\n", 400},
      {"TwoDifferentHostHeaders", "GET", "/healthz", "Host: evil.example\r\n", 400},
      {"UnknownMethod", "BREW", "/healthz", "", 405},
      {"UnknownMethodOnASession", "PUT", "/api/sessions/12/keys", "", 405},
      {"LowerCaseMethod", "get", "/healthz", "", 405},
      {"OneSpellingOfANumber", "GET", "/api/sessions/12/screen", "", 200},
      {"LeadingZeros", "GET", "/api/sessions/0012/screen", "", 404},
      {"LeadingZerosToEnd", "POST", "/api/sessions/012/end", "X-Quillmark-Console: 1\r\n", 404},
      {"LeadingZerosOfAStream", "GET", "/api/events?screen=012", "", 404},
      {"Zero", "GET", "/api/sessions/0/screen", "", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(console.Request(c.method, c.target, c.headers).status, c.status) << c.name;
  EXPECT_EQ(host.FramesFor(100ms), std::vector<std::string>{}) << "nothing ended";
}

TEST_F(ConsoleRequests, HeadIsAnsweredAsGetWithoutABody) {
  ConsoleClient console(port);
  for (const char* target : {"/healthz", "/", "/api/sessions", "/api/hosts", "/metrics", "/nothing"}) {
    HttpAnswer get = console.Get(target);
    HttpAnswer head = console.Request("HEAD", target);
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.body, "") << target;
    EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]) << target;
    if (std::string(target) != "/metrics") {  // its numbers move between the two
      EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size())) << target;
    }
  }
  // A stream's HEAD opens no stream.
  Connection c(port);
  c.Send("HEAD /api/events HTTP/1.1\r\nHost: " + console.OwnHost() + "\r\n\r\n");
  c.ReadFor(500ms);
  EXPECT_EQ(c.Received().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(c.Received().find("text/event-stream"), std::string::npos);
  EXPECT_EQ(c.Received().find("event:"), std::string::npos);
}

TEST_F(ConsoleRequests, AWrongHostIsToldTheAddressToUse) {
  const HttpAnswer answer = ConsoleClient(port).Request("GET", "/", "", "", "localhost:" + std::to_string(port));
  EXPECT_EQ(answer.status, 403);
  EXPECT_NE(answer.body.find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos) << answer.body;
}

TEST(ConsoleOnIPv6, TheLoopbackAddressAnswersUnderItsBracketedName) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 probe{};
  probe.sin6_family = AF_INET6;
  probe.sin6_addr = in6addr_loopback;
  const bool hasIPv6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0;
  if (fd >= 0) ::close(fd);
  if (!hasIPv6) GTEST_SKIP() << "no ::1 here";
  const int port = FreePort();
  Server server(LimitsSettings(port, "AdminAddress = \"::1\"\n"));
  ASSERT_TRUE(server.StartReady());
  const std::string own = "[::1]:" + std::to_string(port);
  std::string answer;
  for (int tries = 0; tries < 50 && answer.empty(); ++tries) {
    answer = Exchange(Dial(port, "", "::1"), "GET /healthz HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n");
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ParseAnswer(answer).status, 200) << answer;
  EXPECT_EQ(ParseAnswer(answer).body, "ok");
  const HttpAnswer wrong = ParseAnswer(Exchange(
      Dial(port, "", "::1"), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find("http://" + own + "/"), std::string::npos) << wrong.body;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
