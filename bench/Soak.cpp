// quillmark-soak: a long run of many misbehaving peers against a running
// server (bench/soak starts the server and this program).
//
// For the given time: terminals, each from its own 127.x.y.z address, type
// random keys, valid and junk escape sequences, cut at random write
// boundaries, and now and then hang up or reset and come back; hosts draw
// random valid screens, answer every reply with a new screen, send junk
// frames and junk bytes, and (all but the first) disconnect and come back;
// one terminal never reads and is flooded until the server drops it. Every
// --upgrade-every seconds (default 20; 0: never) the server is upgraded
// live (SIGUSR2) and the run follows its successor.
//
// With --failover-every S the server has a standby (--standby-pid), and
// every S seconds the active is killed (SIGKILL), the standby promoted with
// --promote and the killed one started again as the standby of the new
// active; every peer connects again. Witness terminals, beside the others,
// keep a closed loop with a host of their own, each screen numbered: the
// screen each shows once it is back, against the last it saw before the
// kill, counts the changes lost, and how long before the kill each was made.
//
// Then it checks: every connected terminal still shows a host command and
// answers a keystroke; the server's descriptors are back to their count
// before the run; its resident memory is within 10% of its value after the
// first minute; the first host (connected throughout) saw one "I" for every
// session begun and one "A" for every session ended, and no host saw a
// session reported twice in a row; every reply the server traced as sent to
// a host arrived there; the server stopped cleanly without a sanitizer
// report. It prints a table and exits 0 only when every check passed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "remote/LinkClient.h"

namespace {

using Ns = int64_t;
constexpr Ns kMs = 1'000'000;
constexpr Ns kSec = 1'000'000'000;

Ns Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * kSec + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quillmark-soak: %s\n", what.c_str());
  std::exit(2);
}

std::mt19937_64 gRandom(12345);
int64_t Random(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(gRandom); }
bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gRandom) < p; }

constexpr std::string_view kFrameEnd = "\xFF\xEF";
// A screen the final check draws, and the reply its keys give (as in the
// load benchmark), with a marker the terminal looks for.
constexpr std::string_view kCheckForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3f9506CHECK!";
constexpr std::string_view kCheckMarker = "CHECK!";
constexpr std::string_view kCheckKeys = "12\r";
constexpr std::string_view kCheckReply = "RF01=1212";
// What the server sends a host after "A" for an ended session.
constexpr std::string_view kRestart = "RF\xFD" "0";

// ---- /proc ---------------------------------------------------------------

long RssKib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int Descriptors(long pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A child of `parent`, 0 when it has none.
long ChildOf(long parent) {
  long child = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string all;
      if (!std::getline(in, all)) continue;
      const size_t p = all.rfind(')');
      if (p == std::string::npos || p + 4 >= all.size()) continue;
      if (std::strtol(all.c_str() + p + 4, nullptr, 10) == parent) child = std::atol(e->d_name);
    }
    closedir(d);
  }
  return child;
}

bool Ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(in, all)) return true;
  const size_t p = all.rfind(')');
  return p == std::string::npos || p + 2 >= all.size() || all[p + 2] == 'Z';
}

// ---- sockets --------------------------------------------------------------

sockaddr_in Address(uint32_t hostOrder, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

int StartConnect(uint32_t from, int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local = Address(from, 0);
  sockaddr_in remote = Address(Ip(127, 0, 0, 1), port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The trace form of data in a trace line: as the server writes it.
std::string TraceForm(std::string_view data) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : data) {
    if (b < 32) {
      out += '^';
      out += static_cast<char>(64 + b);
    } else if (b >= 127 && b <= 159) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b >= 160) {
      // The trace writes every byte from 0x80 as \xHH.
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// ---- the peers --------------------------------------------------------------

struct Options {
  int telnetPort = 0, basePort = 0;
  int tlsPort = 0, sshPort = 0;  // 0: no TLS or SSH terminals
  std::string sshKey;
  long pid = 0;
  double seconds = 600;
  int terminals = 1000;
  double upgradeEvery = 20;
  std::string trace, stderrPath;
  // Failovers: every this many seconds (0: none), the standby's process,
  // trace and standard error, the server program, and the work directory
  // with each node's settings as a standby (node1-standby.toml, node2-...).
  double failoverEvery = 0;
  long standbyPid = 0;
  std::string standbyTrace, standbyStderr, server, work;
};

struct Counts {
  long connects = 0, hangups = 0, resets = 0, keyBytes = 0, keyWrites = 0;
  long screens = 0, answers = 0, junkFrames = 0, junkBytes = 0, hostReconnects = 0;
  std::string firstRepeat;  // host, terminal and notice of the first repeat
  long floods = 0, nonReaderDrops = 0, repeatedNotices = 0;
};

class Soak;

// TLS and SSH terminals, each in a thread of its own: connect, type random
// keys (for SSH bytes a telnet link would take as commands too), now and
// then vanish without a goodbye, come back.
class SecureChurn {
 public:
  static constexpr int kEach = 20;

  SecureChurn(const Options& o) : o_(o), context_(SSL_CTX_new(TLS_client_method())) {}
  ~SecureChurn() {
    Stop();
    SSL_CTX_free(context_);
  }
  bool Enabled() const { return o_.tlsPort && o_.sshPort; }
  void Start() {
    for (int i = 0; i < kEach; ++i) {
      threads_.emplace_back([this, i] { Churn(quillmark::testing::Transport::Tls, o_.tlsPort, Ip(127, 3, 0, 1) + i, i); });
      threads_.emplace_back([this, i] { Churn(quillmark::testing::Transport::Ssh, o_.sshPort, Ip(127, 3, 2, 1) + i, 100 + i); });
    }
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Every terminal once more: connected and drawn. Answers (drawn, asked).
  std::pair<int, int> FinalCheck() {
    int drawn = 0, asked = 0;
    for (int i = 0; i < 5; ++i)
      for (auto [transport, port, address] : {std::tuple{quillmark::testing::Transport::Tls, o_.tlsPort, Ip(127, 3, 0, 1) + i},
                                              std::tuple{quillmark::testing::Transport::Ssh, o_.sshPort, Ip(127, 3, 2, 1) + i}}) {
        ++asked;
        auto t = quillmark::testing::OpenLink(transport, port, LinkFrom(address));
        if (t->Open() && t->ReadSome(std::chrono::milliseconds(5000))) ++drawn;
      }
    return {drawn, asked};
  }
  long connects() const { return connects_; }
  long failures() const { return failures_; }
  long abandoned() const { return abandoned_; }

 private:
  static uint32_t Ip(int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
           static_cast<uint32_t>(d);
  }
  quillmark::testing::LinkOptions LinkFrom(uint32_t address) const {
    quillmark::testing::LinkOptions l;
    l.from = quillmark::testing::AddressText(address);
    l.limit = std::chrono::seconds(30);
    l.tlsContext = context_;
    l.keyFile = o_.sshKey;
    l.user = "bench";
    return l;
  }
  void Churn(quillmark::testing::Transport transport, int port, uint32_t address, int seed) {
    uint32_t state = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
    auto random = [&](uint32_t n) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state % n;
    };
    static const char* const kKeys[] = {"1", "a", "Z", "\r", "\t", "\x1b[A", "\x1bOP", "\x1b[", "\x7f", "\xff\xfb\x01"};
    while (!stop_) {
      auto t = quillmark::testing::OpenLink(transport, port, LinkFrom(address));
      if (!t->Open()) {
        ++failures_;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      ++connects_;
      t->ReadSome(std::chrono::milliseconds(3000));
      for (uint32_t i = 0, n = 1 + random(20); i < n && !stop_; ++i) {
        std::string keys;
        for (uint32_t k = 0, m = 1 + random(4); k < m; ++k) keys += kKeys[random(10)];
        if (!t->Write(keys)) break;
        t->ReadSome(std::chrono::milliseconds(10 + random(300)));
      }
      if (random(3) == 0) {
        t->Abandon();
        ++abandoned_;
      }
      t.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random(450)));
    }
  }

  const Options& o_;
  SSL_CTX* context_;
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0}, failures_{0}, abandoned_{0};
  std::vector<std::thread> threads_;
};

struct Peer {
  int fd = -1;
  bool connected = false;
  std::string out;  // waiting to be written
  virtual ~Peer() = default;
  virtual void Readable() = 0;
  virtual void Connected() {}
  virtual void Lost() = 0;
};

struct Terminal : Peer {
  int id = 0;
  uint32_t address = 0;
  bool reader = true;
  Ns nextKey = 0, nextWrite = 0, reconnectAt = 0;
  std::string window;  // the last bytes received, for the final check
  bool checked = false, sawMarker = false;
  // A witness: the numbered screens it saw, what it had seen at the last
  // kill, and whether the screen drawn again since has come.
  bool witness = false;
  long lastSeen = 0, seenAtKill = 0;
  bool entered = false, enteredAtKill = false, redrawPending = false;
  Ns enteredAt = 0, enteredAtKillAt = 0, connectedAt = 0;
  Soak* soak = nullptr;
  void Readable() override;
  void Connected() override;
  void Lost() override;
};

struct Host : Peer {
  int index = 0;
  uint32_t address = 0;
  bool steady = false, closing = false;
  std::string in;
  Ns nextDraw = 0, nextJunk = 0, nextFlap = 0, reconnectAt = 0, closingSince = 0;
  std::map<int, char> lastNotice;  // per epoch: the last of I/A per terminal
  std::set<int> live;              // sessions the host knows of (steady host)
  std::set<int> aborted;           // its own aborts, whose "I" answers are no notices
  std::set<int> answeredT;         // per epoch: sessions its "T" has been answered for
  long noticesI = 0, noticesA = 0;
  // The witnesses' host: when each witness gets its next numbered screen.
  bool witness = false;
  std::map<int, Ns> due;
  Soak* soak = nullptr;
  void Readable() override;
  void Connected() override;
  void Lost() override;
  void Frame(std::string_view frame);
};

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o), ep_(epoll_create1(EPOLL_CLOEXEC)) {}
  int Run();

  // Called by peers.
  void Watch(Peer& p, bool writable);
  void Forget(Peer& p);
  void Write(Peer& p, std::string_view bytes);
  std::string RandomScreen();
  std::string RandomKeys();
  Counts counts;
  std::map<std::string, long> arrived;  // reply data (trace form) -> times it reached a host
  std::map<int, int> checkAnswers;      // terminal -> final-check replies seen
  bool quiet = false;                   // the chaos is over
  Options o_;
  SecureChurn secure{o_};
  std::vector<std::unique_ptr<Terminal>> terminals;
  std::vector<std::unique_ptr<Host>> hosts;
  std::unique_ptr<Terminal> nonReader;

  // Failovers and the witnesses.
  bool Failovers() const { return o_.failoverEvery > 0; }
  static constexpr int kFirstWitness = 7001, kWitnesses = 50;
  Terminal* WitnessOf(int id) {
    const size_t at = static_cast<size_t>(id - kFirstWitness);
    return id >= kFirstWitness && at < witnesses.size() ? witnesses[at].get() : nullptr;
  }
  void WitnessRead(Terminal& t);
  std::string WitnessScreen();
  std::vector<std::unique_ptr<Terminal>> witnesses;
  std::map<long, Ns> witnessSent;  // screen number -> when the host sent it
  long witnessSerial = 0, witnessExchanges = 0;
  Ns lastKill = 0;
  long witnessRedrawn = 0, witnessRedrawsDue = 0, lostScreens = 0, lostKeys = 0;
  // Drawn again with a screen newer than the last it saw: made and sent to
  // the standby, its drawing lost with the killed server.
  long newerScreens = 0;
  Ns oldestLost = 0;           // the longest before its kill a lost change was made
  Ns firstRedrawAfterKill = 0;  // this failover's first witness drawn again, after the kill
  std::vector<Ns> firstRedraws;

 private:
  void Connect(Terminal& t);
  void Connect(Host& h);
  void Step(Ns now);
  void StepTerminal(Terminal& t, Ns now);
  void StepHost(Host& h, Ns now);
  void Poll(int ms);
  void Flush(Peer& p);
  bool FinalCheck(int& answered, int& asked);
  void CloseAll();
  struct Traced {
    long allocated = 0, removed = 0, sent = 0, failed = 0, lost = 0;
    // Failed sends the trace wrote only as a count, once a second, in a
    // flood of them: which replies they were it does not say.
    long summedUp = 0;
    // Replies a killed server traced in its last two seconds: the bytes of
    // the last moment may die with it.
    long lastMoment = 0;
    std::string firstLost;
  };
  Traced ReadTrace();
  // Live upgrades: asked, and followed to the successor once the old
  // server has ended.
  void StepUpgrade(Ns now);
  long SuccessorInTrace() const;
  long upgradeFrom_ = 0, successor_ = 0, traceAtUpgrade_ = 0;
  Ns upgradeAsked_ = 0, nextUpgrade_ = 0;
  long upgradesAsked_ = 0, upgradesDone_ = 0;
  // Failovers.
  void StepFailover(Ns now);
  long StartNode(int node);
  bool StandbyReady();
  std::string Promoted(const std::string& trace);
  int activeNode_ = 1;
  long standbyPid_ = 0;
  std::string standbyTrace_;
  size_t standbyTraceSeen_ = 0;
  bool standbyReady_ = false;
  Ns nextFailover_ = 0;
  long failoversAsked_ = 0, failoversDone_ = 0, standbysFollowing_ = 0, nodeStarts_ = 0;
  std::vector<Ns> promoteTimes_;
  std::vector<std::string> lags_;  // the promoted servers' traces, then their lags
  struct TraceFile {
    std::string trace, stderrPath;
    double killedAt = 0;  // wall-clock seconds of its kill, 0: never killed
  };
  std::vector<TraceFile> traceFiles_;
  std::vector<long> children_;
  // When the server now running took over: its memory is compared with
  // its predecessor's at the same age, as a younger process holds less.
  Ns serverSince_ = 0;

  int ep_;
};

void Soak::Watch(Peer& p, bool writable) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
  ev.data.ptr = &p;
  if (epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev) != 0) epoll_ctl(ep_, EPOLL_CTL_ADD, p.fd, &ev);
}

void Soak::Forget(Peer& p) {
  if (p.fd >= 0) epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
}

void Soak::Write(Peer& p, std::string_view bytes) {
  if (p.fd < 0) return;
  const bool idle = p.out.empty();
  p.out.append(bytes);
  if (idle && p.connected) Flush(p);
}

void Soak::Flush(Peer& p) {
  while (!p.out.empty()) {
    const ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p.out.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      break;
    } else {
      p.out.clear();
      break;
    }
  }
  Watch(p, !p.out.empty() || !p.connected);
}

// A random screen: a page, fixed and entry fields (never a password field,
// whose value the trace masks), sometimes an advisory, a cursor field.
std::string Soak::RandomScreen() {
  std::string s = "H";
  s += "d";
  s += static_cast<char>('0' + Random(0, 2));
  const int fields = static_cast<int>(Random(1, 6));
  for (int f = 0; f < fields; ++f) {
    const char id = static_cast<char>('0' + f);
    const char row = static_cast<char>('0' + Random(0, 15));
    const char col = static_cast<char>('0' + Random(0, 30));
    if (Chance(0.5)) {
      const int len = static_cast<int>(Random(1, 12));
      s += "f";
      s += id;
      s += row;
      s += col;
      s += static_cast<char>('0' + len);
      for (int i = 0; i < len; ++i) s += static_cast<char>('A' + Random(0, 25));
    } else {
      static const char styles[] = {'C', '3', 'G', 'S'};  // entry; numeric; transmit on entry; right
      static const char flags[] = {'@', '0', 'H', 'P'};
      s += "i";
      s += id;
      s += row;
      s += col;
      s += styles[Random(0, 3)];
      s += flags[Random(0, 3)];
      s += static_cast<char>('0' + Random(1, 8));
    }
  }
  if (Chance(0.1)) s += "a06ALERT!";
  s += "@";
  s += static_cast<char>('0' + Random(0, fields - 1));
  return s;
}

std::string Soak::RandomKeys() {
  static const char* const sequences[] = {
      "\r", "\t", "\x7f", "\b", "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1bOP", "\x1bOQ",
      "\x1b[17~", "\x1b[28~", "\x1b[3~",
      // junk: unknown, cut short, doubled
      "\x1b[99~", "\x1b", "\x1bO", "\x1b[", "\x1b\x1b[A", "\x1b[1;5A", "\xff\xfb\x01"};
  std::string keys;
  const int n = static_cast<int>(Random(1, 6));
  for (int i = 0; i < n; ++i) {
    const int kind = static_cast<int>(Random(0, 9));
    if (kind < 5)
      keys += static_cast<char>(Random(32, 126));
    else if (kind < 9)
      keys += sequences[Random(0, std::size(sequences) - 1)];
    else
      keys += static_cast<char>(Random(0, 255));
  }
  return keys;
}

void Terminal::Connected() {
  connected = true;
  connectedAt = Now();
  ++soak->counts.connects;
}

void Terminal::Readable() {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      window.append(buf, static_cast<size_t>(n));
      if (window.size() > 8192) window.erase(0, window.size() - 4096);
      if (checked && window.find(kCheckMarker) != std::string::npos) sawMarker = true;
      if (witness) soak->WitnessRead(*this);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    return Lost();
  }
}

void Terminal::Lost() {
  soak->Forget(*this);
  if (fd >= 0) close(fd);
  fd = -1;
  connected = false;
  out.clear();
  window.clear();
  if (!reader) ++soak->counts.nonReaderDrops;
  reconnectAt = Now() + (witness ? Random(100, 300) : Random(200, 2000)) * kMs;
}

void Host::Connected() {
  connected = true;
  lastNotice.clear();
  answeredT.clear();
  if (witness) {
    // Every witness gets a screen again: one drawn on the old link may never
    // have been applied.
    for (auto& w : soak->witnesses) due[w->id] = Now();
    return;
  }
  // With failovers the steady host's link breaks too: it asks again which
  // sessions live.
  if (soak->Failovers()) live.clear();
  if (!steady || soak->Failovers()) soak->Write(*this, "0T" + std::string(kFrameEnd));
}

void Host::Readable() {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = in.find(kFrameEnd, start)) != std::string::npos; start = end + 2)
        Frame(std::string_view(in).substr(start, end - start));
      in.erase(0, start);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    return Lost();
  }
}

void Host::Frame(std::string_view frame) {
  size_t p = 0;
  while (p < frame.size() && frame[p] >= '0' && frame[p] <= '9') ++p;
  const int id = p > 0 && p < 10 ? std::atoi(std::string(frame.substr(0, p)).c_str()) : -1;
  const std::string_view data = frame.substr(p);
  ++soak->arrived[TraceForm(data)];
  if (id <= 0 || data.empty()) return;
  if (witness) {
    // A witness's session began or answered: its next screen, a moment later.
    if (!soak->WitnessOf(id)) return;
    if (data == "I") due[id] = Now();
    if (data[0] == 'R' && data != kRestart) {
      ++soak->witnessExchanges;
      due[id] = Now() + 100 * kMs;
    }
    return;
  }
  if (data == "I" && aborted.erase(id)) return;
  if (data == "I" || data == "A") {
    const char kind = data[0];
    auto [it, fresh] = lastNotice.emplace(id, kind);
    // Its "T" is answered with an "I" for every live session, one that began
    // after this host connected too: that second "I" is an answer.
    const bool answer = (!steady || soak->Failovers()) && kind == 'I' && !fresh && it->second == 'I' &&
                        answeredT.insert(id).second;
    if (!fresh && it->second == kind && !answer && ++soak->counts.repeatedNotices == 1)
      soak->counts.firstRepeat = "host " + std::to_string(index + 1) + ": " + std::to_string(id) + kind + " at " +
                          std::to_string(Now() / kSec) + " s";
    it->second = kind;
    if (kind == 'I') ++noticesI, live.insert(id);
    if (kind == 'A') ++noticesA, live.erase(id);
    return;
  }
  if (data[0] != 'R' || data == kRestart) return;
  if (data == kCheckReply) ++soak->checkAnswers[id];
  if (soak->quiet || closing) return;
  // A session waits for its host: answer with the next screen.
  ++soak->counts.answers;
  soak->Write(*this, std::to_string(id) + soak->RandomScreen() + std::string(kFrameEnd));
}

void Host::Lost() {
  soak->Forget(*this);
  if (fd >= 0) close(fd);
  fd = -1;
  connected = false;
  closing = false;
  out.clear();
  in.clear();
  reconnectAt = Now() + (witness ? Random(100, 300) : Random(500, 3000)) * kMs;
  ++soak->counts.hostReconnects;
}

void Soak::Connect(Terminal& t) {
  t.fd = StartConnect(t.address, o_.telnetPort, t.reader ? 0 : 4096);
  if (t.fd < 0) {
    t.reconnectAt = Now() + 500 * kMs;
    return;
  }
  t.connected = false;
  Watch(t, true);
}

void Soak::Connect(Host& h) {
  h.fd = StartConnect(h.address, o_.basePort);
  if (h.fd < 0) {
    h.reconnectAt = Now() + 500 * kMs;
    return;
  }
  h.connected = false;
  h.nextFlap = Now() + Random(10, 40) * kSec;
  Watch(h, true);
}

void Soak::StepTerminal(Terminal& t, Ns now) {
  if (t.fd < 0) {
    if (!quiet && now >= t.reconnectAt) Connect(t);
    return;
  }
  if (!t.connected || quiet || !t.reader || t.witness) return;
  if (now >= t.nextWrite && !t.out.empty()) {
    // Written in random pieces, so that reads split sequences anywhere.
    const size_t piece = static_cast<size_t>(Random(1, static_cast<int64_t>(t.out.size())));
    const ssize_t n = send(t.fd, t.out.data(), piece, MSG_NOSIGNAL);
    if (n > 0) {
      t.out.erase(0, static_cast<size_t>(n));
      ++counts.keyWrites;
    }
    t.nextWrite = now + Random(1, 30) * kMs;
  }
  if (now < t.nextKey) return;
  t.nextKey = now + Random(500, 3000) * kMs;
  if (Chance(1.0 / 300)) {
    ++counts.hangups;
    return t.Lost();
  }
  if (Chance(1.0 / 600)) {
    ++counts.resets;
    Forget(t);
    Reset(t.fd);
    t.fd = -1;
    return t.Lost();
  }
  const std::string keys = RandomKeys();
  counts.keyBytes += static_cast<long>(keys.size());
  t.out += keys;
}

void Soak::StepHost(Host& h, Ns now) {
  if (h.fd < 0) {
    if (!quiet && now >= h.reconnectAt) Connect(h);
    return;
  }
  if (!h.connected) return;
  if (h.closing) {
    // Half closed: what the server still sends arrives; it ends the link.
    if (now - h.closingSince > 10 * kSec) h.Lost();
    return;
  }
  if (h.witness) {
    for (auto it = h.due.begin(); it != h.due.end();) {
      Terminal* w = WitnessOf(it->first);
      // After a failover a witness's next screen waits until the one it
      // had is drawn again (or for a while, when it never is).
      const bool waiting = w && w->redrawPending && now - lastKill < 10 * kSec;
      if (quiet || it->second > now || waiting) {
        ++it;
        continue;
      }
      Write(h, std::to_string(it->first) + WitnessScreen() + std::string(kFrameEnd));
      it = h.due.erase(it);
    }
    return;
  }
  if (quiet) return;
  if (now >= h.nextDraw) {
    h.nextDraw = now + Random(10, 30) * kMs;
    const int id = static_cast<int>(Random(1, o_.terminals));
    ++counts.screens;
    Write(h, std::to_string(id) + RandomScreen() + std::string(kFrameEnd));
  }
  if (now >= h.nextJunk) {
    h.nextJunk = now + Random(50, 200) * kMs;
    std::string junk;
    const int n = static_cast<int>(Random(1, 40));
    // Never 0xFF (a frame end), "A" or "T": the steady host's notices must
    // stay notices, not answers to its own commands.
    for (int i = 0; i < n; ++i) {
      char c;
      do c = static_cast<char>(Random(0, 254));
      while (c == 'A' || c == 'T');
      junk += c;
    }
    if (Chance(0.5)) {
      ++counts.junkFrames;
      const int id = static_cast<int>(Random(0, o_.terminals + 50));
      const char first = static_cast<char>(Random('a', 'z'));
      const std::string data = Chance(0.5) ? "H" + junk : std::string(1, first) + junk;
      Write(h, std::to_string(id) + data + std::string(kFrameEnd));
    } else {
      ++counts.junkBytes;
      Write(h, junk);
    }
  }
  // The steady host floods the terminal that never reads.
  if (h.steady && nonReader && nonReader->connected && h.live.count(nonReader->id) && h.out.size() < (1u << 20)) {
    ++counts.floods;
    std::string print = "\x3e" "00\xff" + std::string(207, '#');
    std::string frame = std::to_string(nonReader->id) + "H";
    for (int i = 0; i < 200; ++i) frame += print;
    Write(h, frame + std::string(kFrameEnd));
  }
  if (!h.steady && now >= h.nextFlap) {
    h.closing = true;
    h.closingSince = now;
    shutdown(h.fd, SHUT_WR);
  }
}

void Soak::Step(Ns now) {
  for (auto& t : terminals) StepTerminal(*t, now);
  for (auto& t : witnesses) StepTerminal(*t, now);
  if (nonReader) StepTerminal(*nonReader, now);
  for (auto& h : hosts) StepHost(*h, now);
}

void Soak::Poll(int ms) {
  epoll_event events[256];
  const int n = epoll_wait(ep_, events, 256, ms);
  for (int i = 0; i < n; ++i) {
    Peer& p = *static_cast<Peer*>(events[i].data.ptr);
    if (p.fd < 0) continue;
    if (!p.connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events[i].events & EPOLLERR)) {
        p.Lost();
        continue;
      }
      p.Connected();
      Flush(p);
    }
    if (p.fd < 0) continue;
    auto* t = dynamic_cast<Terminal*>(&p);
    if (t && !t->reader) {
      // Never reads: it only notices being dropped.
      if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) p.Lost();
      else Watch(p, false);
      continue;
    }
    if (events[i].events & EPOLLOUT) Flush(p);
    if (p.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) p.Readable();
  }
}

bool Soak::FinalCheck(int& answered, int& asked) {
  Host& host = *hosts[0];
  if (!host.connected) return false;
  // The sessions the steady host knows of, with their terminal connected.
  std::vector<Terminal*> targets;
  for (auto& t : terminals)
    if (t->connected && host.live.count(t->id)) targets.push_back(t.get());
  asked = static_cast<int>(targets.size());
  checkAnswers.clear();
  for (Terminal* t : targets) {
    t->out.clear();  // keys of the chaos not yet written are dropped
    t->checked = true;
    t->sawMarker = false;
    t->window.clear();
    // Started afresh, so no prompt or lock of the chaos is left over.
    host.aborted.insert(t->id);
    Write(host, std::to_string(t->id) + "A" + std::string(kFrameEnd));
    Write(host, std::to_string(t->id) + std::string(kCheckForm) + std::string(kFrameEnd));
  }
  std::set<Terminal*> typed;
  const Ns end = Now() + 60 * kSec;
  while (Now() < end) {
    Poll(10);
    for (Terminal* t : targets)
      if (t->sawMarker && !typed.count(t) && t->connected) {
        typed.insert(t);
        Write(*t, kCheckKeys);
      }
    answered = 0;
    for (Terminal* t : targets)
      if (checkAnswers[t->id] > 0) ++answered;
    if (answered == asked) break;
  }
  return answered == asked;
}

void Soak::CloseAll() {
  for (auto& t : terminals)
    if (t->fd >= 0) {
      Forget(*t);
      close(t->fd);
      t->fd = -1;
      t->connected = false;
    }
  for (auto& t : witnesses)
    if (t->fd >= 0) {
      Forget(*t);
      close(t->fd);
      t->fd = -1;
      t->connected = false;
    }
  if (nonReader && nonReader->fd >= 0) {
    Forget(*nonReader);
    close(nonReader->fd);
    nonReader->fd = -1;
  }
  // The steady host stays until it has heard every session end.
  const Ns end = Now() + 20 * kSec;
  while (Now() < end && !hosts[0]->live.empty()) Poll(10);
  for (auto& h : hosts)
    if (h->fd >= 0) {
      h->closing = true;
      shutdown(h->fd, SHUT_WR);
    }
  const Ns drained = Now() + 10 * kSec;
  while (Now() < drained) {
    bool open = false;
    for (auto& h : hosts) open = open || h->fd >= 0;
    if (!open) break;
    Poll(10);
  }
}

// What the server wrote: sessions begun and ended, and the replies it sent
// to hosts, less those whose send failed.
void Soak::StepUpgrade(Ns now) {
  if (!upgradeFrom_) {
    if (!nextUpgrade_ || now < nextUpgrade_) return;
    nextUpgrade_ = now + static_cast<Ns>(o_.upgradeEvery * kSec);
    upgradeFrom_ = o_.pid;
    successor_ = 0;
    upgradeAsked_ = now;
    ++upgradesAsked_;
    std::ifstream trace(o_.trace, std::ios::binary | std::ios::ate);
    traceAtUpgrade_ = trace ? static_cast<long>(trace.tellg()) : 0;
    kill(static_cast<pid_t>(upgradeFrom_), SIGUSR2);
    return;
  }
  if (!Ended(upgradeFrom_)) {
    if (const long child = ChildOf(upgradeFrom_)) successor_ = child;
    // A failed upgrade leaves the old server serving: the run goes on with it.
    if (now - upgradeAsked_ > 15 * kSec) upgradeFrom_ = 0;
    return;
  }
  // The old server may have ended before its child was seen (the child is
  // then another's): its trace names the successor.
  if (!successor_) successor_ = SuccessorInTrace();
  if (successor_ && !Ended(successor_)) {
    o_.pid = successor_;
    ++upgradesDone_;
    serverSince_ = Now();
  }
  upgradeFrom_ = 0;
}

long Soak::SuccessorInTrace() const {
  std::ifstream in(o_.trace, std::ios::binary);
  in.seekg(traceAtUpgrade_);
  const std::string from = "\tUpgrade to PID ";
  long successor = 0;
  for (std::string line; std::getline(in, line);)
    if (const size_t at = line.find(from); at != std::string::npos)
      successor = std::atol(line.c_str() + at + from.size());
  return successor;
}

// A witness's screen: a number no other screen has, and a field for Enter.
std::string Soak::WitnessScreen() {
  char text[32];
  std::snprintf(text, sizeof text, "~W%07ld", ++witnessSerial % 10'000'000);
  witnessSent[witnessSerial] = Now();
  return std::string("Hd0f9009") + text + "i126C@4";
}

// The last numbered screen in what a witness received, -1 when none.
long LastWitnessMark(const std::string& window, size_t* at = nullptr) {
  for (size_t p = window.rfind("~W"); p != std::string::npos; p = p ? window.rfind("~W", p - 1) : std::string::npos) {
    if (p + 9 > window.size()) continue;
    bool digits = true;
    for (size_t i = p + 2; i < p + 9; ++i) digits = digits && window[i] >= '0' && window[i] <= '9';
    if (!digits) continue;
    if (at) *at = p;
    return std::atol(window.substr(p + 2, 7).c_str());
  }
  return -1;
}

void Soak::WitnessRead(Terminal& t) {
  size_t at = 0;
  const long mark = LastWitnessMark(t.window, &at);
  if (mark < 0) return;
  if (t.redrawPending && t.connectedAt <= lastKill) {
    // Late bytes of the killed server: drawn there, so made there.
    if (mark > t.seenAtKill) t.seenAtKill = mark, t.enteredAtKill = false;
    return;
  }
  if (t.redrawPending) {
    // The screen as the promoted standby holds it.
    t.redrawPending = false;
    ++witnessRedrawn;
    const Ns now = Now();
    if (!firstRedrawAfterKill) {
      firstRedrawAfterKill = now - lastKill;
      firstRedraws.push_back(firstRedrawAfterKill);
    }
    const bool locked = t.window.find("LOCK-H", at) != std::string::npos;
    newerScreens += mark > t.seenAtKill;
    for (long k = std::max(mark, 0L) + 1; k <= t.seenAtKill; ++k) {
      ++lostScreens;
      if (witnessSent.count(k)) oldestLost = std::max(oldestLost, lastKill - witnessSent[k]);
    }
    // Enter pressed on the screen it has again, but not locked: the key is lost.
    if (mark == t.seenAtKill && t.enteredAtKill && !locked) {
      ++lostKeys;
      oldestLost = std::max(oldestLost, lastKill - t.enteredAtKillAt);
    }
    t.lastSeen = mark;
    t.entered = locked;
    t.window.clear();
    return;
  }
  if (mark <= t.lastSeen) return;
  t.lastSeen = mark;
  t.entered = true;
  t.enteredAt = Now();
  t.window.clear();
  Write(t, "\r");
}

// ---- failovers -------------------------------------------------------------

// Starts node 1 or 2 as the standby of the other; returns its process.
long Soak::StartNode(int node) {
  ++nodeStarts_;
  const std::string n = std::to_string(node), start = std::to_string(nodeStarts_);
  TraceFile file{o_.work + "/trace-" + n + "-" + start + ".log", o_.work + "/stderr-" + n + "-" + start + ".log", 0};
  // Everything the child needs is made here: the soak has threads, and
  // after a fork only what allocates nothing is safe.
  const std::map<std::string, std::string> own{
      {"QUILLMARK_SETTINGS", o_.work + "/node" + n + "-standby.toml"},
      {"QUILLMARK_TRACE", file.trace},
      {"QUILLMARK_TRACE_LEVEL", "3"},
      {"QUILLMARK_TRACE_MAX_BYTES", "0"},
      {"QUILLMARK_INTERFACE_ADDRESS", "127.0.0.1"},
      {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:quarantine_size_mb=16"},
      {"UBSAN_OPTIONS", "print_stacktrace=1"}};
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!own.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [key, value] : own) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(o_.server.c_str()), nullptr};
  const int err = open(file.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    if (err >= 0) dup2(err, 2);
    // Not the soak's sockets (libssh's are inherited otherwise).
    close_range(3, ~0U, 0);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  if (err >= 0) close(err);
  if (pid < 0) Die("cannot start a standby");
  children_.push_back(pid);
  standbyTrace_ = file.trace;
  standbyTraceSeen_ = 0;
  standbyReady_ = false;
  traceFiles_.push_back(file);
  // Where the soak's caller finds the processes to stop, should it end first.
  std::ofstream(o_.work + "/failover-pids", std::ios::app) << pid << "\n";
  return pid;
}

// The standby has received the whole state from its active.
bool Soak::StandbyReady() {
  if (standbyReady_) return true;
  std::ifstream in(standbyTrace_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(standbyTraceSeen_));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line not yet whole is read again
    standbyTraceSeen_ += line.size() + 1;
    if (line.find("Received the whole state from the active: ") != std::string::npos) standbyReady_ = true;
  }
  return standbyReady_;
}

// The promotion's line in a promoted server's trace: its lag, "?" when not found.
std::string Soak::Promoted(const std::string& trace) {
  std::ifstream in(trace, std::ios::binary);
  const std::string what = "last change from the active ";
  std::string lag = "?";
  for (std::string line; std::getline(in, line);)
    if (const size_t at = line.find(what); at != std::string::npos && line.find("Promoted: ") != std::string::npos)
      lag = std::to_string(std::atol(line.c_str() + at + what.size()));
  return lag;
}

void Soak::StepFailover(Ns now) {
  if (!nextFailover_ || now < nextFailover_) return;
  // Only a standby that holds the whole state is promoted.
  if (!StandbyReady()) return;
  ++standbysFollowing_;
  nextFailover_ = now + static_cast<Ns>(o_.failoverEvery * kSec);
  ++failoversAsked_;
  for (auto& w : witnesses) {
    w->seenAtKill = w->lastSeen;
    w->enteredAtKill = w->entered;
    w->enteredAtKillAt = w->enteredAt;
    w->redrawPending = w->connected;
    witnessRedrawsDue += w->connected;
  }
  firstRedrawAfterKill = 0;
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  lastKill = Now();
  // The active's machine dies.
  kill(static_cast<pid_t>(o_.pid), SIGKILL);
  for (Ns wait = Now() + 10 * kSec; Now() < wait && !Ended(o_.pid);) usleep(1'000);
  for (auto& f : traceFiles_)
    if (f.killedAt == 0 && f.trace != standbyTrace_) f.killedAt = static_cast<double>(wall.tv_sec) + wall.tv_nsec / 1e9;
  // Promoted by command, as a cluster manager does.
  const std::string pidText = std::to_string(standbyPid_);
  const pid_t promote = fork();
  if (promote == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    close_range(3, ~0U, 0);
    execl(o_.server.c_str(), o_.server.c_str(), "--promote", pidText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  for (Ns wait = Now() + 30 * kSec; promote > 0 && Now() < wait;) {
    if (waitpid(promote, &status, WNOHANG) == promote) break;
    usleep(1'000);
  }
  const bool promoted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  promoteTimes_.push_back(Now() - lastKill);
  if (!promoted) {
    std::fprintf(stderr, "quillmark-soak: the standby %ld was not promoted\n", standbyPid_);
    return;
  }
  ++failoversDone_;
  o_.pid = standbyPid_;
  serverSince_ = Now();
  // Its promotion's line is read at the end, once its trace has been flushed.
  lags_.push_back(standbyTrace_);
  // The killed one comes back as the standby of the new active.
  activeNode_ = 3 - activeNode_;
  standbyPid_ = StartNode(3 - activeNode_);
}

// Seconds since the epoch of a trace line's local time, 0 when unreadable.
double TraceTime(std::string_view line) {
  if (line.size() < 26) return 0;
  std::tm tm{};
  const std::string text(line.substr(0, 19));
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return 0;
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm)) + std::atof(std::string(line.substr(19, 7)).c_str());
}

Soak::Traced Soak::ReadTrace() {
  Traced t;
  std::vector<TraceFile> files = traceFiles_;
  if (files.empty()) files.push_back({o_.trace, o_.stderrPath, 0});
  std::map<std::string, long> sent;
  for (const TraceFile& file : files) {
    std::ifstream in(file.trace, std::ios::binary);
    std::string line;
    std::string pending;  // the last reply line, until the next line shows whether it failed
    bool justReplied = false;  // the line before was a reply's
    auto settle = [&] {
      if (!pending.empty()) ++sent[pending], ++t.sent;
      pending.clear();
    };
    while (std::getline(in, line)) {
      // time, level, channel, source, message
      const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1),
                   d = line.find('\t', c + 1);
      if (d == std::string::npos) continue;
      const std::string_view level(line.data() + a + 1, b - a - 1);
      const std::string_view source(line.data() + c + 1, d - c - 1);
      const std::string_view message(line.data() + d + 1, line.size() - d - 1);
      if (source == "SendResponse" && level == "E") {
        constexpr std::string_view kMore = " more like this in the last second)";
        if (message.size() > kMore.size() && message.substr(message.size() - kMore.size()) == kMore) {
          const size_t open = message.rfind('(');
          // The line is the first failure held back, and N more.
          if (open != std::string_view::npos) t.summedUp += 1 + std::atol(std::string(message.substr(open + 1)).c_str());
          continue;
        }
        // A failure right after its reply's line is that reply's; one held
        // back by the flood limit and written alone, later, follows none.
        if (justReplied && !pending.empty()) {
          ++t.failed;
          pending.clear();
        } else {
          ++t.summedUp;
        }
        justReplied = false;
        continue;
      }
      justReplied = false;
      if (source == "SendResponse" && level == "3") {
        settle();
        if (file.killedAt > 0 && TraceTime(line) > file.killedAt - 2) ++t.lastMoment;
        const size_t open = message.find(" Data: [");
        if (open != std::string_view::npos && message.size() > open + 9)
          pending = std::string(message.substr(open + 8, message.size() - open - 9));
        justReplied = true;
        continue;
      }
      if (message.find("has been allocated.") != std::string_view::npos) ++t.allocated;
      if (message.rfind("Removing session for TerminalID", 0) == 0) ++t.removed;
    }
    settle();
  }
  for (const auto& [data, n] : sent) {
    const long got = arrived.count(data) ? arrived[data] : 0;
    if (got < n) {
      t.lost += n - got;
      if (t.firstLost.empty()) t.firstLost = data;
    }
  }
  return t;
}

int Soak::Run() {
  // Addresses: terminal n (1-based) from 127.1.x.y, the one that never
  // reads from 127.1.200.1, hosts from 127.2.0.1 up.
  for (int n = 1; n <= o_.terminals; ++n) {
    auto t = std::make_unique<Terminal>();
    t->id = n;
    t->address = Ip(127, 1, 0, 0) + static_cast<uint32_t>(n);
    t->soak = this;
    t->reconnectAt = Now() + Random(1000, 10000) * kMs;
    terminals.push_back(std::move(t));
  }
  nonReader = std::make_unique<Terminal>();
  nonReader->id = 5001;
  nonReader->address = Ip(127, 1, 200, 1);
  nonReader->reader = false;
  nonReader->soak = this;
  nonReader->reconnectAt = Now() + 3 * kSec;
  for (int i = 0; i < 3; ++i) {
    auto h = std::make_unique<Host>();
    h->index = i;
    h->address = Ip(127, 2, 0, 1 + i);
    h->steady = i == 0;
    h->soak = this;
    hosts.push_back(std::move(h));
  }
  if (Failovers()) {
    // The witnesses from 127.4.0.1 up, and their host.
    for (int n = 0; n < kWitnesses; ++n) {
      auto t = std::make_unique<Terminal>();
      t->id = kFirstWitness + n;
      t->address = Ip(127, 4, 0, 1 + n);
      t->witness = true;
      t->soak = this;
      t->reconnectAt = Now() + Random(1000, 3000) * kMs;
      witnesses.push_back(std::move(t));
    }
    auto h = std::make_unique<Host>();
    h->index = 3;
    h->address = Ip(127, 2, 0, 4);
    h->witness = true;
    h->soak = this;
    hosts.push_back(std::move(h));
    traceFiles_ = {{o_.trace, o_.stderrPath, 0}, {o_.standbyTrace, o_.standbyStderr, 0}};
    standbyPid_ = o_.standbyPid;
    standbyTrace_ = o_.standbyTrace;
  }

  // The count before the run: once the server listens, before any peer.
  for (Ns end = Now() + 20 * kSec; Now() < end;) {
    const int probe = StartConnect(Ip(127, 0, 0, 1), o_.basePort);
    pollfd p{probe, POLLOUT, 0};
    int err = 1;
    socklen_t len = sizeof err;
    if (probe >= 0 && poll(&p, 1, 1000) == 1) getsockopt(probe, SOL_SOCKET, SO_ERROR, &err, &len);
    if (probe >= 0) close(probe);
    if (err == 0) break;
    usleep(100'000);
  }
  usleep(500'000);
  // With upgrades, the count is taken of an upgraded server: it holds only
  // what it opened itself, not what the first one inherited from its parent.
  if (o_.upgradeEvery > 0) {
    nextUpgrade_ = Now();
    StepUpgrade(Now());
    for (Ns wait = Now() + 15 * kSec; upgradeFrom_ && Now() < wait;) {
      usleep(5'000);
      StepUpgrade(Now());
    }
    usleep(300'000);
  }
  const int descriptorsBefore = Descriptors(o_.pid);
  for (Ns end = Now() + 20 * kSec; Now() < end && !hosts[0]->connected;) {
    if (hosts[0]->fd < 0) Connect(*hosts[0]);
    Poll(10);
    if (hosts[0]->fd < 0) usleep(100'000);
  }
  if (!hosts[0]->connected) Die("the first host could not connect");
  // Registered before any terminal: a ping and its answer.
  Write(*hosts[0], "0*" + std::string(kFrameEnd));
  for (Ns end = Now() + 5 * kSec; Now() < end && arrived["Z0*"] == 0;) Poll(10);
  for (size_t i = 1; i < hosts.size(); ++i) Connect(*hosts[i]);

  if (secure.Enabled()) secure.Start();
  const Ns start = Now();
  const Ns end = start + static_cast<Ns>(o_.seconds * kSec);
  const Ns reference = start + std::min<Ns>(60 * kSec, (end - start) / 2);
  nextUpgrade_ = o_.upgradeEvery > 0 ? start + static_cast<Ns>(o_.upgradeEvery * kSec) : 0;
  nextFailover_ = Failovers() ? start + static_cast<Ns>(o_.failoverEvery * kSec) : 0;
  long rssReference = -1, rssPeak = 0;
  struct Sample {
    long generation;
    Ns age;
    long rss;
  };
  std::vector<Sample> samples;
  serverSince_ = start;
  Ns nextSample = start;
  while (Now() < end) {
    Poll(5);
    const Ns now = Now();
    Step(now);
    StepUpgrade(now);
    // No failover in the last seconds: the peers come back before the checks.
    if (now + 15 * kSec < end) StepFailover(now);
    if (now >= nextSample) {
      nextSample = now + kSec;
      const long rss = RssKib(o_.pid);
      rssPeak = std::max(rssPeak, rss);
      if (rssReference < 0 && now >= reference) rssReference = rss;
      samples.push_back({upgradesDone_ + failoversDone_, now - serverSince_, rss});
    }
  }
  // An upgrade under way ends before the checks.
  for (Ns wait = Now() + 15 * kSec; upgradeFrom_ && Now() < wait;) {
    Poll(5);
    StepUpgrade(Now());
  }
  const long rssEnd = RssKib(o_.pid);
  const long generations = upgradesDone_ + failoversDone_;
  if (generations > 0) {
    // Upgraded during the run: the predecessor's sample nearest this
    // server's age is the reference.
    const Ns age = Now() - serverSince_;
    Ns best = -1;
    for (const Sample& s : samples) {
      if (s.generation != generations - 1) continue;
      const Ns off = s.age > age ? s.age - age : age - s.age;
      if (best < 0 || off < best) best = off, rssReference = s.rss;
    }
  }
  // Quiet: no more keys, screens or junk; half-closed hosts finish.
  quiet = true;
  secure.Stop();
  for (Ns settle = Now() + 3 * kSec; Now() < settle;) {
    Poll(10);
    Step(Now());
  }
  int answered = 0, asked = 0;
  const bool answers = FinalCheck(answered, asked);
  const auto [secureDrawn, secureAsked] = secure.Enabled() ? secure.FinalCheck() : std::pair<int, int>{0, 0};
  CloseAll();
  int descriptorsAfter = Descriptors(o_.pid);
  for (Ns wait = Now() + 10 * kSec; Now() < wait && descriptorsAfter != descriptorsBefore;) {
    usleep(100'000);
    descriptorsAfter = Descriptors(o_.pid);
  }
  // The last standby holds the whole state of the last active.
  const bool lastFollows = !Failovers() || StandbyReady();
  if (!lastFollows) {
    // What it said instead: its lines of level 1 and its errors.
    std::ifstream in(standbyTrace_, std::ios::binary);
    std::vector<std::string> said;
    for (std::string line; std::getline(in, line);)
      if (line.find("\t1\t") != std::string::npos || line.find("\tE\t") != std::string::npos) said.push_back(line);
    std::fprintf(stderr, "quillmark-soak: the last standby (%ld, %s) never held the whole state; it said:\n",
                 standbyPid_, Ended(standbyPid_) ? "ended" : "running");
    for (size_t i = said.size() > 20 ? said.size() - 20 : 0; i < said.size(); ++i)
      std::fprintf(stderr, "  %s\n", said[i].c_str());
  }
  kill(static_cast<pid_t>(o_.pid), SIGTERM);
  if (Failovers()) kill(static_cast<pid_t>(standbyPid_), SIGTERM);
  for (Ns wait = Now() + 30 * kSec; Now() < wait && !(Ended(o_.pid) && (!Failovers() || Ended(standbyPid_)));)
    usleep(50'000);
  const bool stopped = Ended(o_.pid) && (!Failovers() || Ended(standbyPid_));
  usleep(300'000);
  for (const long child : children_) waitpid(static_cast<pid_t>(child), nullptr, WNOHANG);
  std::string err;
  // Every server's: the killed ones' too.
  std::vector<std::string> errs{o_.stderrPath};
  for (const TraceFile& f : traceFiles_) errs.push_back(f.stderrPath);
  for (const std::string& path : errs) {
    std::ifstream in(path, std::ios::binary);
    err.append(std::istreambuf_iterator<char>(in), {});
  }
  const bool sanitizerClean = err.find("AddressSanitizer") == std::string::npos &&
                              err.find("LeakSanitizer") == std::string::npos &&
                              err.find("runtime error:") == std::string::npos;
  const Traced traced = ReadTrace();
  const Host& steady = *hosts[0];

  const double rssChange =
      rssReference > 0 ? 100.0 * static_cast<double>(rssEnd - rssReference) / static_cast<double>(rssReference) : 0;
  struct Check {
    std::string what, found;
    bool ok;
  };
  std::vector<Check> checks = {
      {"no sanitizer report, clean stop", stopped ? (sanitizerClean ? "none" : "REPORTED") : "did not stop",
       stopped && sanitizerClean},
      {"connected terminals answer a key and a host command",
       std::to_string(answered) + " of " + std::to_string(asked), answers && asked > 0},
      {"TLS and SSH terminals connect and are drawn",
       secure.Enabled() ? std::to_string(secureDrawn) + " of " + std::to_string(secureAsked) : "not run",
       !secure.Enabled() || secureDrawn == secureAsked},
      {"server descriptors back to their count",
       Failovers() ? "not counted: each failover changes the server"
                   : std::to_string(descriptorsAfter) + " (before " + std::to_string(descriptorsBefore) + ")",
       Failovers() || descriptorsAfter == descriptorsBefore},
      {"resident memory within 10% of the first minute's",
       std::to_string(rssEnd / 1024) + " MiB (then " + std::to_string(rssReference / 1024) + " MiB, " +
           std::to_string(static_cast<int>(rssChange)) + "%)",
       rssReference > 0 && rssChange <= 10.0},
      {"first host: one I per session begun",
       Failovers() ? "not counted: its link breaks at each failover"
                   : std::to_string(steady.noticesI) + " I, " + std::to_string(traced.allocated) + " begun",
       Failovers() || steady.noticesI == traced.allocated},
      {"first host: one A per session ended",
       Failovers() ? "not counted: its link breaks at each failover"
                   : std::to_string(steady.noticesA) + " A, " + std::to_string(traced.removed) + " ended",
       Failovers() || steady.noticesA == traced.removed},
      {"no host told of a session twice in a row",
       std::to_string(counts.repeatedNotices) + (counts.firstRepeat.empty() ? "" : " (first: " + counts.firstRepeat + ")"),
       counts.repeatedNotices == 0},
      {"live upgrades taken over", std::to_string(upgradesDone_) + " of " + std::to_string(upgradesAsked_),
       upgradesDone_ == upgradesAsked_},
      {"replies traced as sent arrived at a host (but for failures summed up" +
           std::string(Failovers() ? " and a killed server's last two seconds)" : ")"),
       std::to_string(traced.sent - traced.lost) + " of " + std::to_string(traced.sent) +
           (traced.summedUp ? ", " + std::to_string(traced.summedUp) + " failed sends summed up" : "") +
           (Failovers() ? ", " + std::to_string(traced.lastMoment) + " in a killed server's last two seconds" : "") +
           (traced.lost ? " (first lost: " + traced.firstLost + ")" : ""),
       traced.lost <= traced.summedUp + traced.lastMoment},
  };
  if (Failovers()) {
    checks.push_back({"failovers: killed, promoted by --promote, the killed one its standby again",
                      std::to_string(failoversDone_) + " of " + std::to_string(failoversAsked_) + ", " +
                          std::to_string(standbysFollowing_ + lastFollows) + " standbys with the whole state",
                      failoversAsked_ > 0 && failoversDone_ == failoversAsked_ && lastFollows});
    checks.push_back({"witnesses drawn again after each failover", std::to_string(witnessRedrawn) + " of " +
                      std::to_string(witnessRedrawsDue), witnessRedrawn == witnessRedrawsDue});
    checks.push_back({"changes lost only of the last second before a kill",
                      std::to_string(lostScreens) + " screens and " + std::to_string(lostKeys) + " keys of " +
                          std::to_string(witnessExchanges) + " exchanges (" + std::to_string(newerScreens) +
                          " witnesses came back to a newer screen than they had seen); the oldest " +
                          std::to_string(oldestLost / kMs) + " ms before its kill",
                      oldestLost <= kSec});
  }
  std::printf("\nSoak run: %.0f s, %d terminals, 1 that never reads, %zu hosts\n\n", o_.seconds, o_.terminals,
              hosts.size());
  std::printf("| What the peers did | Count |\n| --- | ---: |\n");
  const std::pair<const char*, long> did[] = {
      {"terminal connections", counts.connects},
      {"terminal hang-ups", counts.hangups},
      {"terminal resets", counts.resets},
      {"key bytes typed", counts.keyBytes},
      {"key writes (random cuts)", counts.keyWrites},
      {"host screens drawn", counts.screens},
      {"host answers to replies", counts.answers},
      {"junk frames", counts.junkFrames},
      {"junk byte strings", counts.junkBytes},
      {"host disconnects and returns", counts.hostReconnects},
      {"floods of the non-reading terminal", counts.floods},
      {"non-reading terminal dropped", counts.nonReaderDrops},
      {"TLS and SSH connections", secure.connects()},
      {"TLS and SSH connections that failed", secure.failures()},
      {"TLS and SSH terminals gone without a goodbye", secure.abandoned()},
      {"sessions begun (trace)", traced.allocated},
      {"sessions ended (trace)", traced.removed},
      {"replies sent to hosts (trace)", traced.sent},
      {"replies whose send failed (trace)", traced.failed},
      {"server peak resident memory, MiB", rssPeak / 1024},
  };
  for (const auto& [what, n] : did) std::printf("| %s | %ld |\n", what, n);
  if (Failovers()) {
    for (std::string& lag : lags_) lag = Promoted(lag);
    std::printf("\n| Failover | Kill to promoted (--promote answered), ms | Lag at the kill, ms | Kill to the first witness drawn again, ms |\n| ---: | ---: | ---: | ---: |\n");
    for (size_t i = 0; i < promoteTimes_.size(); ++i)
      std::printf("| %zu | %lld | %s | %s |\n", i + 1, static_cast<long long>(promoteTimes_[i] / kMs),
                  i < lags_.size() ? lags_[i].c_str() : "-",
                  i < firstRedraws.size() ? std::to_string(firstRedraws[i] / kMs).c_str() : "-");
  }
  std::printf("\n| Check | Found | Result |\n| --- | --- | --- |\n");
  bool all = true;
  for (const auto& c : checks) {
    std::printf("| %s | %s | %s |\n", c.what.c_str(), c.found.c_str(), c.ok ? "pass" : "FAIL");
    all = all && c.ok;
  }
  std::printf("\n%s\n", all ? "soak: passed" : "soak: FAILED");
  if (!sanitizerClean) std::fprintf(stderr, "%s\n", err.c_str());
  return all ? 0 : 1;
}

// Prints `count` loopback ports that nobody listens on right now.
void FreePorts(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Address(Ip(127, 0, 0, 1), 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--telnet") o.telnetPort = std::atoi(v.c_str());
    else if (k == "--base") o.basePort = std::atoi(v.c_str());
    else if (k == "--pid") o.pid = std::atol(v.c_str());
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--terminals") o.terminals = std::atoi(v.c_str());
    else if (k == "--upgrade-every") o.upgradeEvery = std::atof(v.c_str());
    else if (k == "--trace") o.trace = v;
    else if (k == "--stderr") o.stderrPath = v;
    else if (k == "--tls") o.tlsPort = std::atoi(v.c_str());
    else if (k == "--ssh") o.sshPort = std::atoi(v.c_str());
    else if (k == "--ssh-key") o.sshKey = v;
    else if (k == "--failover-every") o.failoverEvery = std::atof(v.c_str());
    else if (k == "--standby-pid") o.standbyPid = std::atol(v.c_str());
    else if (k == "--standby-trace") o.standbyTrace = v;
    else if (k == "--standby-stderr") o.standbyStderr = v;
    else if (k == "--server") o.server = v;
    else if (k == "--work") o.work = v;
    else Die("unknown option " + k);
  }
  if (o.failoverEvery > 0 && (!o.standbyPid || o.standbyTrace.empty() || o.standbyStderr.empty() ||
                              o.server.empty() || o.work.empty()))
    Die("--failover-every needs --standby-pid, --standby-trace, --standby-stderr, --server and --work");
  if (!o.telnetPort || !o.basePort || !o.pid || o.trace.empty() || o.stderrPath.empty())
    Die("usage: quillmark-soak --telnet P --base P --pid N --trace FILE --stderr FILE [--seconds S] [--terminals N] [--upgrade-every S] [--tls P --ssh P --ssh-key FILE] [--failover-every S --standby-pid N --standby-trace FILE --standby-stderr FILE --server BIN --work DIR]");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--free-ports") {
    FreePorts(std::atoi(argv[2]));
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  Soak soak(Parse(argc, argv));
  return soak.Run();
}
