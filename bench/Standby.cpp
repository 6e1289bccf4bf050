// quillmark-bench-standby: an active server and its standby on loopback
// (bench/standby runs it):
//
//   cost       N terminals in a closed loop (each types "12" and Enter as
//              soon as its form is back) against an active alone and against
//              the same active with its standby connected, fresh servers
//              each, the two alternated for a number of rounds; exchanges
//              per second and the active's CPU per 1,000 exchanges
//   lag        in the runs with the standby: from a change made on the
//              active to the same change applied on the standby, as the
//              standby's trace says it once a digest round (every second):
//              p50, p99 and max of the changes of that second
//   memory     M idle sessions on the active, then a standby started and
//              given the whole state: both servers' resident memory
//   failover   F sessions on the active, followed by its standby; the active
//              killed (SIGKILL), the standby promoted by `quillmark --promote
//              PID`, every terminal connecting again as soon as its link
//              broke and every 10 ms after a refusal: the time from the kill
//              to the first terminal drawn again, and to the last
//
// Usage: quillmark-bench-standby QUILLMARK_BINARY [LOOP_N] [SECONDS] [ROUNDS] [MEMORY_N] [FAILOVER_N]
// Both servers write their trace at level 1, and each runs in a session of
// its own, as a service does. The terminals and the standby share the
// machine with the active, so the cost is a ratio within one run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Ns = int64_t;
constexpr Ns kMs = 1'000'000;
constexpr Ns kSec = 1'000'000'000;

Ns Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * kSec + ts.tv_nsec;
}
// The wall clock, in which the trace's times are written.
double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
void Sleep(Ns d) {
  timespec ts{static_cast<time_t>(d / kSec), static_cast<long>(d % kSec)};
  nanosleep(&ts, nullptr);
}

// The bench's screen: item number (field 1, four places) and quantity.
constexpr std::string_view kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";
constexpr std::string_view kKeys = "12\r";
// The end of every complete screen: the bottom row erased, the cursor put
// into the first entry field.
constexpr std::string_view kScreenDone = "\x1b[2K\x1b[0m\x1b[1;7f";
// The end of a session drawn whole again (on a bottom row left empty): the
// quantity field, then the cursor put back into the first entry field.
constexpr std::string_view kDrawnWhole = "Qty:\x1b[3;7f\x1b[0m...\x1b[0m\x1b[1;7f";
constexpr std::string_view kFrameEnd = "\xFF\xEF";
// The terminals' addresses: 127.1.0.1 and on, as the map below has them.
constexpr uint32_t kFirstAddress = (127u << 24) | (1u << 16) | 1u;
constexpr std::string_view kMap = "Map1 = \"127.1.0.1,127.1.78.32,1,20000,False,16,40,VT220\"\n";

sockaddr_in Loopback(uint32_t hostOrder, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(INADDR_LOOPBACK, 0);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Something listens on the port (found without connecting: a connection to
// the telnet port would be a session).
bool Listening(int port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    unsigned localPort = 0, state = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x", &localPort, &state) == 2)
      found = static_cast<int>(localPort) == port && state == 0x0A;
  }
  std::fclose(f);
  return found;
}

bool WaitListening(int port, Ns wait) {
  for (const Ns end = Now() + wait; Now() < end; Sleep(10 * kMs))
    if (Listening(port)) return true;
  return false;
}

long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// User and system time of the whole process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- servers ------------------------------------------------------------------

struct Pair {
  std::string dir;
  int telnet = FreePort(), base = FreePort(), replication = FreePort();
};

// Removes a pair's directory however its figure ends (kept with STANDBY_KEEP).
struct Removal {
  std::string dir;
  ~Removal() {
    if (!std::getenv("STANDBY_KEEP")) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

Pair MakePair() {
  Pair p;
  char templ[] = "/tmp/quillmark-standby-bench-XXXXXX";
  p.dir = ::mkdtemp(templ);
  std::ofstream(p.dir + "/secret", std::ios::binary) << "the pair's secret for the benchmark, 48 bytes long";
  const std::string common = "TelnetPort = " + std::to_string(p.telnet) + "\nBasePort = " + std::to_string(p.base) +
                             "\nSessionInactivityTimeout = 0\n" + std::string(kMap) + "ReplicationSecret = \"" +
                             p.dir + "/secret\"\n";
  std::ofstream(p.dir + "/active.toml") << common << "ReplicationPort = " << p.replication << "\n";
  std::ofstream(p.dir + "/standby.toml") << common << "StandbyOf = \"127.0.0.1:" << p.replication
                                         << "\"\nFailoverGraceSeconds = 120\n";
  return p;
}

class Server {
 public:
  // `role` names its settings file and its trace in the pair's directory.
  Server(const std::string& binary, const Pair& pair, const std::string& role, int level, int nice = 0)
      : trace_(pair.dir + "/" + role + ".log") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // A session of its own is a scheduling group of its own: its share
      // of a full machine is set on the group.
      if (nice != 0) std::ofstream("/proc/self/autogroup") << nice;
      ::setenv("QUILLMARK_SETTINGS", (pair.dir + "/" + role + ".toml").c_str(), 1);
      ::setenv("QUILLMARK_TRACE", trace_.c_str(), 1);
      ::setenv("QUILLMARK_TRACE_LEVEL", std::to_string(level).c_str(), 1);
      ::setenv("QUILLMARK_INTERFACE_ADDRESS", "127.0.0.1", 1);
      const std::string err = pair.dir + "/" + role + ".stderr";
      std::freopen(err.c_str(), "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      // STANDBY_CALLGRIND=DIR: the active runs under callgrind, its counts
      // written to DIR/active-PID.out (the instructions per exchange do not
      // move with the machine's load).
      if (const char* dir = std::getenv("STANDBY_CALLGRIND"); dir && role == "active") {
        const std::string out = std::string("--callgrind-out-file=") + dir + "/active-%p.out";
        ::execlp("valgrind", "valgrind", "--tool=callgrind", out.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      }
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Server() { Stop(); }
  pid_t Pid() const { return pid_; }
  // With the files it rolled over to, oldest first.
  std::string Trace() const {
    std::string text;
    for (int n = 7; n >= 1; --n) text += ReadFile(trace_ + "." + std::to_string(n));
    return text + ReadFile(trace_);
  }
  // The trace holds `text` (it is written within a second).
  bool WaitForTrace(const std::string& text, Ns wait) const {
    for (const Ns end = Now() + wait; Now() < end; Sleep(50 * kMs))
      if (Trace().find(text) != std::string::npos) return true;
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      Sleep(100 * kMs);
    }
    std::fprintf(stderr, "quillmark-bench-standby: server %d did not end after SIGTERM; killing it\n", pid_);
    Kill();
  }

 private:
  std::string trace_;
  pid_t pid_ = -1;
};

// ---- the host: every new session and every reply gets the form ------------------

class Host {
 public:
  explicit Host(int port) {
    for (const Ns end = Now() + 10 * kSec; fd_ < 0 && Now() < end; Sleep(20 * kMs)) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(INADDR_LOOPBACK, port);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread_ = std::thread([this] { Run(); });
  }
  ~Host() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }

 private:
  void Run() {
    std::string buffer, out;
    std::vector<char> chunk(1 << 16);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<size_t>(n));
      size_t from = 0, end;
      while ((end = buffer.find(kFrameEnd, from)) != std::string::npos) {
        const std::string_view frame(buffer.data() + from, end - from);
        from = end + kFrameEnd.size();
        size_t digits = 0;
        while (digits < frame.size() && frame[digits] >= '0' && frame[digits] <= '9') ++digits;
        if (digits == 0 || digits == frame.size() || frame.substr(0, digits) == "0") continue;
        if (frame[digits] == 'I' || frame[digits] == 'R')
          out.append(frame.substr(0, digits)).append(kForm).append(kFrameEnd);
      }
      buffer.erase(0, from);
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t w = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<size_t>(w);
      }
      out.clear();
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the terminals ----------------------------------------------------------------

// Terminals on a few threads, each an epoll loop over its share. A terminal
// is drawn when its screen is complete; in the loop it then types at once.
// Once told to come back, a terminal whose link broke connects again at
// once, and 10 ms after each refusal.
class Fleet {
 public:
  static constexpr Ns kRetry = 10 * kMs;

  Fleet(int port, int count, int threads) : port_(port), count_(count) {
    for (int w = 0; w < threads; ++w) workers_.push_back(std::make_unique<Worker>());
    for (int i = 0; i < count; ++i) {
      Term t;
      t.address = kFirstAddress + static_cast<uint32_t>(i);
      workers_[static_cast<size_t>(i % threads)]->terms.push_back(std::move(t));
    }
    for (auto& w : workers_) w->thread = std::thread([this, worker = w.get()] { Run(*worker); });
  }
  ~Fleet() {
    stop_ = true;
    for (auto& w : workers_) w->thread.join();
  }

  // Every terminal drawn (or `wait` passed); the number drawn.
  int WaitDrawn(Ns wait) {
    for (const Ns end = Now() + wait; drawn_ < count_ && Now() < end;) Sleep(5 * kMs);
    return drawn_;
  }
  int Drawn() const { return drawn_; }
  int Refused() const { return refused_; }

  // The closed loop; exchanges completed between `from` and `to` count.
  void Loop(bool on) { looping_ = on; }
  void Window(Ns from, Ns to) {
    windowFrom_ = from;
    windowTo_ = to;
  }
  long Exchanges() const { return exchanges_; }
  long AllExchanges() const { return allExchanges_; }

  // From now a broken link is connected again, and a terminal drawn again
  // counts as such.
  void ComeBack() {
    drawnAgain_ = 0;
    firstAgain_ = lastAgain_ = 0;
    comeBack_ = true;
  }
  int DrawnAgain() const { return drawnAgain_; }
  Ns FirstAgain() const { return firstAgain_; }
  Ns LastAgain() const { return lastAgain_; }
  int WaitDrawnAgain(Ns wait) {
    for (const Ns end = Now() + wait; drawnAgain_ < count_ && Now() < end;) Sleep(2 * kMs);
    return drawnAgain_;
  }

 private:
  enum State : uint8_t { kConnecting, kFirst, kIdle, kInFlight, kRetrying, kDead };
  struct Term {
    int fd = -1;
    uint32_t address = 0;
    State state = kDead;
    bool again = false;  // connected after its link broke
    Ns retryAt = 0;
    std::string buf;
  };
  struct Worker {
    std::vector<Term> terms;
    int ep = -1;
    std::thread thread;
  };

  void Connect(Worker& w, size_t at, Ns now) {
    Term& t = w.terms[at];
    t.buf.clear();
    t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(t.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local = Loopback(t.address, 0), remote = Loopback(INADDR_LOOPBACK, port_);
    if (::bind(t.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(t.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS))
      return Broken(w, at, now, true);
    t.state = kConnecting;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = at;
    ::epoll_ctl(w.ep, EPOLL_CTL_ADD, t.fd, &ev);
  }

  void Broken(Worker& w, size_t at, Ns now, bool refused) {
    Term& t = w.terms[at];
    if (t.fd >= 0) {
      ::epoll_ctl(w.ep, EPOLL_CTL_DEL, t.fd, nullptr);
      ::close(t.fd);
    }
    t.fd = -1;
    if (!comeBack_) {
      if (refused) ++refused_;
      t.state = kDead;
      return;
    }
    t.state = kRetrying;
    t.again = true;
    t.retryAt = refused ? now + kRetry : now;
  }

  void Drawn(Worker& w, Term& t, Ns now) {
    if (t.state == kInFlight) {
      ++allExchanges_;
      if (now >= windowFrom_ && now < windowTo_) ++exchanges_;
    }
    if (t.state == kFirst) {
      if (!t.again) ++drawn_;
      if (t.again) {
        t.again = false;
        Ns expected = 0;
        firstAgain_.compare_exchange_strong(expected, now);
        lastAgain_ = now;
        ++drawnAgain_;
      }
    }
    t.state = kIdle;
    if (looping_) Type(w, t);
  }

  void Type(Worker&, Term& t) {
    if (::send(t.fd, kKeys.data(), kKeys.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kKeys.size()))
      t.state = kInFlight;
  }

  void Readable(Worker& w, size_t at, uint32_t events, Ns now) {
    Term& t = w.terms[at];
    if (t.fd < 0) return;
    if (t.state == kConnecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) return Broken(w, at, now, true);
      t.state = kFirst;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = at;
      ::epoll_ctl(w.ep, EPOLL_CTL_MOD, t.fd, &ev);
    }
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(t.fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) return Broken(w, at, now, false);
      const size_t from = t.buf.size() >= kDrawnWhole.size() ? t.buf.size() - kDrawnWhole.size() + 1 : 0;
      t.buf.append(chunk, static_cast<size_t>(n));
      if (t.buf.find(t.again ? kDrawnWhole : kScreenDone, from) != std::string::npos) {
        t.buf.clear();
        if (t.state == kFirst || t.state == kInFlight) Drawn(w, t, now);
      } else if (t.buf.size() > 8192) {
        t.buf.erase(0, t.buf.size() - kDrawnWhole.size());
      }
      if (static_cast<size_t>(n) < sizeof chunk) break;
    }
  }

  void Run(Worker& w) {
    w.ep = ::epoll_create1(EPOLL_CLOEXEC);
    const Ns start = Now();
    for (size_t i = 0; i < w.terms.size(); ++i) Connect(w, i, start);
    std::vector<epoll_event> events(512);
    bool looping = false;
    while (!stop_) {
      const int n = ::epoll_wait(w.ep, events.data(), static_cast<int>(events.size()), 2);
      const Ns now = Now();
      for (int i = 0; i < n; ++i) Readable(w, events[i].data.u64, events[i].events, now);
      if (looping_ != looping) {
        looping = looping_;
        if (looping)
          for (Term& t : w.terms)
            if (t.state == kIdle) Type(w, t);
      }
      if (comeBack_)
        for (size_t i = 0; i < w.terms.size(); ++i)
          if (w.terms[i].state == kRetrying && w.terms[i].retryAt <= now) Connect(w, i, now);
    }
    for (Term& t : w.terms)
      if (t.fd >= 0) ::close(t.fd);
    ::close(w.ep);
  }

  int port_, count_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stop_{false}, looping_{false}, comeBack_{false};
  std::atomic<int> drawn_{0}, refused_{0}, drawnAgain_{0};
  std::atomic<long> exchanges_{0}, allExchanges_{0};
  std::atomic<Ns> windowFrom_{0}, windowTo_{0}, firstAgain_{0}, lastAgain_{0};
};

int Threads(int terminals) { return std::clamp(terminals / 250, 1, 4); }

// STANDBY_NICE: the standby's niceness in the closed loop (its scheduling
// group's), so that on one machine it takes what the active leaves, as on
// a machine of its own.
int StandbyNice() {
  const char* text = std::getenv("STANDBY_NICE");
  return text ? std::atoi(text) : 0;
}

// ---- the standby's digest rounds --------------------------------------------------

// "2027-01-03 11:52:07.123456" in local time, as seconds of the wall clock.
double TraceTime(const std::string& line) {
  tm t{};
  const char* rest = ::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  if (!rest) return -1;
  t.tm_isdst = -1;
  double micro = 0;
  if (*rest == '.') micro = std::atof(rest);
  return static_cast<double>(::mktime(&t)) + micro;
}

struct Round {
  double at = 0;
  long changes = 0, p50 = 0, p99 = 0, max = 0;
};

// The rounds whose second lies within [from, to] of the wall clock.
std::vector<Round> Rounds(const std::string& trace, double from, double to) {
  std::vector<Round> rounds;
  constexpr std::string_view kApplied = "\tReplication\tApplied ";
  for (size_t at = trace.find(kApplied); at != std::string::npos; at = trace.find(kApplied, at + 1)) {
    const size_t start = trace.rfind('\n', at) + 1;  // npos + 1: the first line
    Round r;
    r.at = TraceTime(trace.substr(start, 26));
    if (std::sscanf(trace.c_str() + at + kApplied.size(),
                    "%ld changes since the last digest round; lag p50 %ld us, p99 %ld us, max %ld us.", &r.changes,
                    &r.p50, &r.p99, &r.max) != 4)
      continue;
    if (r.at - 1.0 >= from && r.at <= to) rounds.push_back(r);
  }
  return rounds;
}

// ---- the figures ------------------------------------------------------------------

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct LoopResult {
  double perSecond = 0, activeCpuPer1000 = -1, standbyCpuPer1000 = -1;
  size_t differing = 0;  // sessions the digests found different
  long allExchanges = 0;  // from the first to the last
  std::vector<Round> rounds;
};

bool LoopRun(const std::string& binary, int n, int seconds, bool withStandby, LoopResult& result) {
  const Pair pair = MakePair();
  const Removal removal{pair.dir};
  bool ok = false;
  {
    Server active(binary, pair, "active", 1);
    if (!WaitListening(pair.telnet, 10 * kSec) || !WaitListening(pair.base, 10 * kSec)) {
      std::fprintf(stderr, "quillmark-bench-standby: the active did not open its ports\n");
      return false;
    }
    Host host(pair.base);
    Fleet fleet(pair.telnet, n, Threads(n));
    if (fleet.WaitDrawn(60 * kSec) < n) std::fprintf(stderr, "quillmark-bench-standby: %d of %d drawn\n", fleet.Drawn(), n);
    std::unique_ptr<Server> standby;
    if (withStandby) {
      standby = std::make_unique<Server>(binary, pair, "standby", 1, StandbyNice());
      if (!standby->WaitForTrace("Received the whole state from the active: ", 30 * kSec)) {
        std::fprintf(stderr, "quillmark-bench-standby: the standby did not receive the whole state\n");
        return false;
      }
    }
    Sleep(500 * kMs);
    fleet.Loop(true);
    Sleep(1 * kSec);  // warm-up
    const Ns from = Now();
    const double wallFrom = WallSeconds();
    fleet.Window(from, from + static_cast<Ns>(seconds) * kSec);
    const double cpu0 = CpuSeconds(active.Pid()), spare0 = standby ? CpuSeconds(standby->Pid()) : 0;
    Sleep(static_cast<Ns>(seconds) * kSec);
    const double cpu1 = CpuSeconds(active.Pid()), spare1 = standby ? CpuSeconds(standby->Pid()) : 0;
    const double wallTo = WallSeconds();
    Sleep(20 * kMs);
    fleet.Loop(false);
    const long exchanges = fleet.Exchanges();
    result.perSecond = static_cast<double>(exchanges) / seconds;
    result.allExchanges = fleet.AllExchanges();
    if (exchanges > 0) {
      result.activeCpuPer1000 = (cpu1 - cpu0) * 1000 / static_cast<double>(exchanges);
      if (standby) result.standbyCpuPer1000 = (spare1 - spare0) * 1000 / static_cast<double>(exchanges);
    }
    if (standby) {
      Sleep(2500 * kMs);  // the last round of the window written
      const std::string trace = standby->Trace();
      result.rounds = Rounds(trace, wallFrom, wallTo);
      result.differing = Count(trace, "differs from the active's");
    }
    ok = true;
  }
  return ok;
}

void Cost(const std::string& binary, int n, int seconds, int rounds) {
  double alone = 0, paired = 0;
  std::vector<Round> all;
  for (int round = 0; round < rounds; ++round) {
    // Alternated: alone first, then paired first, so that a machine growing
    // busier does not favour one side.
    for (int k = 0; k < 2; ++k) {
      const bool withStandby = (k == 1) != (round % 2 == 1);
      LoopResult r;
      if (!LoopRun(binary, n, seconds, withStandby, r)) continue;
      (withStandby ? paired : alone) += r.perSecond;
      std::printf("closed loop\t%d terminals\t%s\t%.0f exchanges/s\tactive CPU %.1f ms / 1000 exch.\t%ld in all", n,
                  withStandby ? "with its standby" : "alone", r.perSecond, 1000 * r.activeCpuPer1000, r.allExchanges);
      if (withStandby) {
        long worst = 0, max = 0, changes = 0;
        for (const Round& x : r.rounds) {
          worst = std::max(worst, x.p99);
          max = std::max(max, x.max);
          changes += x.changes;
        }
        std::printf("\tstandby CPU %.1f ms / 1000 exch.\tlag over %zu rounds, %ld changes: worst round p99 %.2f ms, max "
                    "%.2f ms\t%zu sessions found different",
                    1000 * r.standbyCpuPer1000, r.rounds.size(), changes, worst / 1000.0, max / 1000.0, r.differing);
        for (const Round& x : r.rounds)
          std::printf("\n\tround\t%ld changes\tp50 %.2f ms\tp99 %.2f ms\tmax %.2f ms", x.changes, x.p50 / 1000.0,
                      x.p99 / 1000.0, x.max / 1000.0);
        all.insert(all.end(), r.rounds.begin(), r.rounds.end());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  long worst = 0;
  for (const Round& x : all) worst = std::max(worst, x.p99);
  std::printf("cost\t%d terminals closed loop, %d rounds each\twith its standby %.0f%% of alone's exchanges/s\t"
              "lag p99 of every round under %.2f ms\n",
              n, rounds, alone > 0 ? 100 * paired / alone : 0, worst / 1000.0);
  std::fflush(stdout);
}

void Memory(const std::string& binary, int n) {
  const Pair pair = MakePair();
  const Removal removal{pair.dir};
  {
    Server active(binary, pair, "active", 1);
    if (!WaitListening(pair.telnet, 10 * kSec) || !WaitListening(pair.base, 10 * kSec)) return;
    Host host(pair.base);
    Fleet fleet(pair.telnet, n, Threads(n));
    if (fleet.WaitDrawn(120 * kSec) < n) std::fprintf(stderr, "quillmark-bench-standby: %d of %d drawn\n", fleet.Drawn(), n);
    Sleep(1 * kSec);
    const long before = RssKib(active.Pid());
    const Ns start = Now();
    Server standby(binary, pair, "standby", 1);
    if (!standby.WaitForTrace("Received the whole state from the active: " + std::to_string(fleet.Drawn()) + " sessions.",
                              60 * kSec)) {
      std::fprintf(stderr, "quillmark-bench-standby: the standby did not receive the whole state\n");
      return;
    }
    const double arrived = static_cast<double>(Now() - start) / kSec;
    Sleep(3 * kSec);  // two digest rounds: nothing left to send or to apply
    const long activeKib = RssKib(active.Pid()), standbyKib = RssKib(standby.Pid());
    std::printf("memory\t%d sessions\tactive %.1f MiB (%.1f before its standby came)\tstandby %.1f MiB\t"
                "standby %.0f%% of the active\twhole state traced by the standby within %.1f s of its start\n",
                fleet.Drawn(), activeKib / 1024.0, before / 1024.0, standbyKib / 1024.0,
                activeKib > 0 ? 100.0 * standbyKib / activeKib : 0, arrived);
    std::fflush(stdout);
  }
}

void Failover(const std::string& binary, int n) {
  const Pair pair = MakePair();
  const Removal removal{pair.dir};
  {
    Server active(binary, pair, "active", 1);
    if (!WaitListening(pair.telnet, 10 * kSec) || !WaitListening(pair.base, 10 * kSec)) return;
    auto host = std::make_unique<Host>(pair.base);
    Fleet fleet(pair.telnet, n, Threads(n));
    if (fleet.WaitDrawn(60 * kSec) < n) std::fprintf(stderr, "quillmark-bench-standby: %d of %d drawn\n", fleet.Drawn(), n);
    Server standby(binary, pair, "standby", 1);
    if (!standby.WaitForTrace("Received the whole state from the active: " + std::to_string(fleet.Drawn()) + " sessions.",
                              30 * kSec)) {
      std::fprintf(stderr, "quillmark-bench-standby: the standby did not follow the active\n");
      return;
    }
    Sleep(1500 * kMs);  // a digest round: the copy is known to agree
    fleet.ComeBack();
    const Ns killed = Now();
    active.Kill();
    const Ns dead = Now();
    const std::string command = binary + " --promote " + std::to_string(standby.Pid()) + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    const Ns promoted = Now();
    const int drawn = fleet.WaitDrawnAgain(30 * kSec);
    const auto ms = [killed](Ns t) { return static_cast<double>(t - killed) / kMs; };
    std::printf("failover\t%d sessions\tkill to dead %.1f ms\tto --promote's exit (status %d) %.1f ms\t"
                "to the first terminal drawn again %.1f ms\tto the last %.1f ms\t%d of %d drawn again\n",
                n, ms(dead), WIFEXITED(status) ? WEXITSTATUS(status) : -1, ms(promoted), ms(fleet.FirstAgain()),
                ms(fleet.LastAgain()), drawn, n);
    standby.WaitForTrace("Promoted: ", 5 * kSec);
    const std::string trace = standby.Trace();
    const size_t at = trace.find("Promoted: ");
    if (at != std::string::npos) std::printf("\t%s\n", trace.substr(at, trace.find('\n', at) - at).c_str());
    std::fflush(stdout);
    host.reset();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: quillmark-bench-standby QUILLMARK_BINARY [LOOP_N] [SECONDS] [ROUNDS] [MEMORY_N] [FAILOVER_N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::string binary = argv[1];
  const int loop = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;
  const int memory = argc > 5 ? std::atoi(argv[5]) : 10000;
  const int failover = argc > 6 ? std::atoi(argv[6]) : 1000;
  if (loop > 0 && rounds > 0) Cost(binary, loop, seconds, rounds);
  if (memory > 0) Memory(binary, memory);
  if (failover > 0) Failover(binary, failover);
  return 0;
}
