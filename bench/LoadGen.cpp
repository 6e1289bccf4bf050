// quillmark-bench: the load generator of the benchmark (bench/run).
//
//   run       N simulated terminals, each from its own 127.x.y.z address, and
//             one host on the base port that answers every reply with the
//             next screen; or (--target plain) the same terminal pattern
//             against a trivial responder, directly or through a relay.
//   respond   the trivial responder: draws the screen at once on connect and
//             after every Enter, with the same bytes the server sends.
//   console   N idle sessions, C clients polling the console's session list as
//             fast as they can, and the host's ping round trip meanwhile.
//   freeport  prints free loopback ports.
//   waitport  waits until a loopback port accepts connections.
//
// One exchange: the terminal's screen is complete (the keyboard given back),
// the terminal types "12" and Enter in one write, and the exchange ends when
// the next screen is complete. Closed loop: each terminal sends as soon as
// its screen is back. Paced: each terminal sends at fixed times, and latency
// is measured from the planned time, so a late answer also delays (and
// counts against) the next exchange instead of hiding it.
//
// --screen receiving: the host draws a typical receiving screen instead
// (page 0, two fixed and two entry fields, the first opened) and the
// operator types eight characters and Enter.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Ns = int64_t;
constexpr Ns kMs = 1'000'000;
constexpr Ns kSec = 1'000'000'000;
// How long a worker may take to notice a new phase (its longest wait).
constexpr Ns kPhasePoll = 20 * kMs;
// Comes to 40 ms, two of the longest waits, and is added to the start of a paced run before the
// first send is planned.
constexpr Ns kPlanDelay = 2 * kPhasePoll;

// The monotonic clock does not jump when the wall clock is set. Workers, host and Measure all
// compare times from it, so a stamp taken in one thread is valid in another.
Ns Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * kSec + ts.tv_nsec;
}

// Reads the clock again after each nanosleep, because a signal can end the sleep early. A time
// already past returns at once. 1.5 s left becomes 1 s and 500000000 ns.
void SleepUntil(Ns t) {
  for (Ns n = Now(); n < t; n = Now()) {
    Ns d = t - n;
    timespec ts{static_cast<time_t>(d / kSec), static_cast<long>(d % kSec)};
    nanosleep(&ts, nullptr);
  }
}

// The receiving screen of the benchmark: item number (field 1, four places)
// and quantity (field 3, three places) with their labels.
constexpr std::string_view kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";
// The operator's scan: a value and Enter, in one write.
constexpr std::string_view kKeys = "12\r";
// The server's reply to the host for those keys on terminal n: n + kReply.
constexpr std::string_view kReply = "RF01=1212";
constexpr std::string_view kFrameEnd = "\xFF\xEF";
// The receiving screen: an eight-place item field, opened by the host.
constexpr std::string_view kReceivingForm = "Hd0f0005Item:i106C@8f2204Qty:i326C@3o1";
// Form, keys and reply belong together, and RunCommand swaps all three. HostSide::Frame compares
// the server's frame with the expected reply byte for byte, so changing one alone would turn each
// answer into an odd frame and leave the terminals without their next screen.
constexpr std::string_view kReceivingKeys = "12345678\r";
constexpr std::string_view kReceivingReply = "RF01=1812345678";
// The end of every complete screen: after drawing the page the server erases
// the bottom row (where the lock text was) and puts the cursor into the
// current entry field, row 1 column 7. The lock text is drawn as
// ESC[2K followed by "LOCK-H", so this sequence only ends a screen.
constexpr std::string_view kScreenDone = "\x1b[2K\x1b[0m\x1b[1;7f";

// What the server sends a terminal for one exchange (16 x 40, VT220): the
// echo of "12", the lock text, the redrawn page and the unlock. The trivial
// responder sends exactly these bytes, so both carry the same volume.
constexpr std::string_view kEcho = "12";
constexpr std::string_view kLock = "\x1b[0m\x1b[16;1f\x1b[2KLOCK-H\x1b[16;1f";
// The page also ends with the cursor in row 1 column 7, but without the erase-line sequence just
// before it, so it does not match kScreenDone and the screen is not taken as complete too early.
constexpr std::string_view kPage =
    "\x1b[0m\x1b[2J\x1b[1;1f\x1b[5X\x1b[1;7f\x1b[4X\x1b[3;1f\x1b[4X\x1b[3;7f\x1b[3X"
    "\x1b[1;1f\x1b[0mItem:\x1b[1;7f\x1b[0m....\x1b[3;1f\x1b[0mQty:\x1b[3;7f\x1b[0m..."
    "\x1b[0m\x1b[1;7f";
// Its last 14 bytes are exactly kScreenDone. This is what ends an exchange with the trivial
// responder, so a change to either constant has to be made in both.
constexpr std::string_view kUnlock = "\x1b[0m\x1b[16;1f\x1b[2K\x1b[0m\x1b[1;7f";

// Makes terminal bytes readable in messages: ESC becomes \e, 0xFF becomes \xFF. A backslash is
// written as \x5C, so text in the data cannot be mistaken for an escape. The loop variable is
// unsigned, otherwise bytes from 0x80 up could compare as negative.
std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quillmark-bench: %s\n", what.c_str());
  std::exit(2);
}

// ---- options ----------------------------------------------------------------

struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  // An absent option returns the fallback. A present one must be a number to its last character:
  // the first test catches text that has no number at all, the second a tail such as the "s" in
  // "5s".
  double Num(const std::string& key, double fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != 0) Die("--" + key + " wants a number, not " + it->second);
    return v;
  }
  bool Has(const std::string& key) const { return values.count(key) != 0; }
};

// Accepts --key=value, --key value and a bare --key, which is stored as "1". A following word that
// starts with two dashes is never taken as the value, while "-5" is. A repeated key keeps its last
// value, and unknown keys are stored without complaint.
Options ParseOptions(int argc, char** argv, int from) {
  Options o;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) Die("unexpected argument " + a);
    a = a.substr(2);
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      // Splits at the first equals sign, so --label=a=b gives the value "a=b".
      o.values[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
      o.values[a] = argv[++i];
    } else {
      o.values[a] = "1";
    }
  }
  return o;
}

// ---- sockets ----------------------------------------------------------------

void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// RunCommand and ConsoleCommand ask for 64 more than the number of terminals, to leave room for
// the host link, the epoll descriptors and the standard streams.
size_t FileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<size_t>(r.rlim_cur);
}

// Takes the address in host byte order, so callers can add a terminal's number to it, and converts
// address and port to network order here.
sockaddr_in Loopback(uint32_t hostOrder, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Returns host byte order. The top byte must be 127, which keeps the simulated terminals on the
// loopback network.
uint32_t ParseAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) Die("not an IPv4 address: " + text);
  uint32_t v = ntohl(a.s_addr);
  if ((v >> 24) != 127) Die("only loopback addresses (127.0.0.0/8): " + text);
  return v;
}

// Turns off Nagle's algorithm, so a few typed bytes leave at once instead of waiting for the
// acknowledgement of earlier data, which would show up as latency.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connection from `from` to 127.0.0.1:port; non-blocking, connect started.
int StartConnect(uint32_t from, int port, int* err) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  NoDelay(fd);
  int one = 1;
  // The bind fixes only the source address. With this option the kernel chooses the port at
  // connect time, when it knows the destination, instead of reserving one during bind.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local = Loopback(from, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  sockaddr_in remote = Loopback(INADDR_LOOPBACK, port);
  // EINPROGRESS is the usual result on a non-blocking socket and not a failure. Whether the
  // connection succeeded is known later, when the socket becomes writable and SO_ERROR can be
  // read. The caller owns the returned descriptor; on failure it gets -1 and the reason in err.
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    *err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

// A blocking connect with a deadline; the socket is left non-blocking.
int ConnectWithin(int port, Ns wait) {
  Ns end = Now() + wait;
  // Each try uses a new socket, so a server that is still starting is simply asked again after 20
  // ms. The deadline is checked only between tries, so the last one may run about a second past
  // it.
  while (Now() < end) {
    int err = 0;
    int fd = StartConnect(INADDR_LOOPBACK, port, &err);
    if (fd >= 0) {
      int ep = epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLOUT;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      epoll_event out{};
      int n = epoll_wait(ep, &out, 1, 1000);
      close(ep);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      // A refused connection wakes epoll_wait too, so readiness alone proves nothing: SO_ERROR
      // must also be 0.
      if (n == 1 && soerr == 0) return fd;
      close(fd);
    }
    usleep(20'000);
  }
  return -1;
}

// Handles partial sends by moving the view forward. The deadline is looked at only when the socket
// takes no more data. False may mean that part of the bytes has already gone out.
bool SendAll(int fd, std::string_view bytes, Ns wait) {
  Ns end = Now() + wait;
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (Now() > end) return false;
      usleep(100);
    } else {
      return false;
    }
  }
  return true;
}

// ---- the server's figures from /proc ------------------------------------------

// utime + stime of the process, in seconds; negative when unknown.
double ProcessCpu(long pid) {
  if (pid <= 0) return -1;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name in field 2 stands in parentheses and may itself contain blanks and
  // parentheses. Counting therefore starts behind the last closing one, with field at 2.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  // After ") ": field 3 (state) ... field 14 utime, field 15 stime.
  unsigned long long utime = 0, stime = 0;
  int field = 2;
  for (const char* q = p + 1; *q && field < 15;) {
    while (*q == ' ') ++q;
    ++field;
    if (field == 14) utime = std::strtoull(q, nullptr, 10);
    if (field == 15) stime = std::strtoull(q, nullptr, 10);
    while (*q && *q != ' ') ++q;
  }
  // The kernel counts in clock ticks. With 100 ticks a second, utime 250 and stime 50 give 3.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS in KiB; negative when unknown.
long ProcessRssKib(long pid) {
  if (pid <= 0) return -1;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

// Counts user and system time of the whole process, so all workers and the host thread are in it.
double OwnCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the run ----------------------------------------------------------------

// kClosing: the terminals hang up while the host still listens, so that the
// server can tell the host that every session ended.
enum Phase : int { kConnect, kIdle, kClosed, kPaced, kDrain, kClosing, kQuit };

// What RunCommand shares with the workers and the host thread. The plain fields are filled in
// before any thread starts and only read afterwards. What changes during the run is atomic, apart
// from the resend list, which has its own lock.
struct Shared {
  bool withHost = true;
  int terminals = 1;
  int port = 0;
  uint32_t firstAddress = 0;
  Ns lostAfter = 5 * kSec;
  Ns period = 0;  // paced: time between one terminal's sends
  bool capture = false;
  // What the host draws, what the operator types, what the host expects.
  std::string_view form = kForm, keys = kKeys, reply = kReply;

  // The only control signal: RunCommand and Measure set it, and the threads notice it on their
  // next pass, at the latest when their wait of up to 20 ms ends.
  std::atomic<int> phase{kConnect};
  std::atomic<bool> go{false};
  // Measure stores the window before it publishes the new phase, so a worker that sees the phase
  // also sees the times that belong to it.
  std::atomic<Ns> connectStart{0}, runStart{0}, measureStart{0}, measureEnd{0};

  std::atomic<int> connected{0}, refused{0}, closedByServer{0}, ready{0};
  std::atomic<Ns> lastConnected{0}, lastReady{0};
  // Counts the terminals in state tInFlight. Send adds one only after a complete write,
  // ScreenComplete and Kill take it away. Measure waits for 0, so a path that leaves the state
  // without the decrement would make each drain run into its time limit.
  std::atomic<int> inflight{0};
  std::atomic<bool> captured{false};

  // Host side.
  std::atomic<int> announced{0};
  std::atomic<Ns> lastAnnounced{0};
  std::atomic<uint64_t> replies{0}, oddFrames{0}, resent{0}, ended{0};
  std::mutex resendLock;
  std::vector<int> resend;  // terminal IDs whose screen the host draws again
  int resendEvent = -1;

  // The ID is queued before the event is written, so the host finds it when it wakes. Several
  // requests may end in one wake-up, because the host takes the whole list.
  void RequestResend(int id) {
    {
      std::lock_guard<std::mutex> g(resendLock);
      resend.push_back(id);
    }
    uint64_t one = 1;
    if (write(resendEvent, &one, sizeof one) < 0) {
    }
  }
};

// One per worker. The lock is there because Measure and RunCommand reset or collect from another
// thread. Latencies are chosen by the planned time and done by the completion time: with a window
// from 1 s to 6 s, an exchange planned at 5.9 s and answered at 6.1 s gives a latency but does not
// add to done.
struct Stats {
  std::mutex lock;
  std::vector<Ns> latencies;  // exchanges planned inside the window
  uint64_t done = 0;          // exchanges completed inside the window
  uint64_t lost = 0;          // exchanges without a screen after lostAfter
  uint64_t firstLost = 0;     // first screens without an answer after lostAfter
  uint64_t odd = 0;           // exchanges whose bytes differ from the first one
  uint64_t extra = 0;         // screens that arrived with nothing asked
  uint64_t sendFailed = 0;
  Ns maxLag = 0;              // paced: latest send behind its planned time
  uint64_t lateSends = 0;     // paced: sends over 100 us behind plan (not counting a terminal still waiting)
  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    latencies.clear();
    done = lost = firstLost = odd = extra = sendFailed = lateSends = 0;
    maxLag = 0;
  }
};

// A terminal goes from tConnecting over tFirstScreen to tIdle, then back and forth between tIdle
// and tInFlight, with tScheduled in between when a paced send waits for its time. Nothing leaves
// tDead.
enum TermState : uint8_t { tConnecting, tFirstScreen, tIdle, tScheduled, tInFlight, tDead };

struct Term {
  int fd = -1;
  int index = 0;  // 0 .. N-1; terminal ID is index + 1 with the bench's map
  TermState state = tConnecting;
  Ns origin = 0;  // planned (paced) or actual (closed) send time of this exchange
  Ns sentAt = 0;  // actual send time, for loss detection
  std::string buf;
};

// Drives its share of the terminals from one thread with one epoll set. terms_ is touched by that
// thread alone and keeps its order after ConnectAll, because epoll events and timers refer to a
// terminal by its position there.
class Worker {
 public:
  Worker(Shared& shared, int number, int count) : s_(shared), number_(number), count_(count) {}
  Stats stats;
  void Run();

 private:
  void ConnectAll();
  void OnEvent(Term& t, uint32_t events);
  void OnBytes(Term& t, std::string_view bytes);
  void ScreenComplete(Term& t, Ns now, std::string_view exchange);
  void Send(Term& t, Ns origin, Ns now);
  void PhaseChanged(int phase, Ns now);
  void FireTimers(Ns now);
  void Sweep(Ns now);
  void Kill(Term& t);

  Shared& s_;
  int number_, count_;
  int ep_ = -1;
  std::vector<Term> terms_;
  int seen_ = kConnect;
  using Timer = std::pair<Ns, int>;
  // Ordered with the earliest time on top. An entry is not removed when its terminal dies, so
  // FireTimers checks the state before it acts on one.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  // The first exchange this worker completes, against which all its later ones are compared.
  // Resetting the stats does not clear it, so the paced run is compared with the same bytes as the
  // closed one.
  std::string reference_;
  bool reportedOdd_ = false;
  Ns nextSweep_ = 0;
};

void Worker::Run() {
  // Asks for a timer slack of 1 ns. The usual default of 50 us would delay the waits below and
  // show up as send lag in the paced run.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  while (!s_.go.load()) std::this_thread::yield();
  ConnectAll();
  std::vector<epoll_event> events(1024);
  for (;;) {
    Ns now = Now();
    int phase = s_.phase.load(std::memory_order_acquire);
    // Closing ends the loop at once. The sockets are closed right after it, and that is how the
    // terminals hang up.
    if (phase == kClosing || phase == kQuit) break;
    if (phase != seen_) PhaseChanged(phase, now);
    FireTimers(now);
    if (now >= nextSweep_) Sweep(now);
    // Sleeps until the next planned send but never longer than 20 ms, so a new phase is noticed. A
    // timer due in 3 ms gives a wait of 3 ms, an overdue one gives 0.
    Ns wait = kPhasePoll;
    if (!timers_.empty()) wait = std::min(wait, std::max<Ns>(0, timers_.top().first - now));
    timespec ts{static_cast<time_t>(wait / kSec), static_cast<long>(wait % kSec)};
    // This variant takes its timeout in nanoseconds. Whole milliseconds would be too coarse for
    // sends planned to the microsecond. A failed wait returns a negative number, so no event is
    // handled and the loop goes round again.
    int n = epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
    for (int i = 0; i < n; ++i) OnEvent(terms_[events[i].data.u64], events[i].events);
  }
  for (auto& t : terms_)
    if (t.fd >= 0) close(t.fd);
  close(ep_);
}

void Worker::ConnectAll() {
  // Deals the terminals out in turn: with 10 terminals and 4 workers, worker 1 gets indexes 1, 5
  // and 9. A failed connect still gets an entry, marked tDead.
  for (int k = number_; k < s_.terminals; k += count_) {
    Term t;
    t.index = k;
    t.buf.reserve(512);
    int err = 0;
    t.fd = StartConnect(s_.firstAddress + static_cast<uint32_t>(k), s_.port, &err);
    if (t.fd < 0) {
      t.state = tDead;
      if (s_.refused.fetch_add(1) < 5)
        std::fprintf(stderr, "quillmark-bench: terminal %d: connect: %s\n", k + 1, std::strerror(err));
    }
    terms_.push_back(std::move(t));
  }
  // Registration waits until all connects have been started, so the burst is not slowed by it.
  // Nothing is missed, since epoll reports a socket that became ready before it was added.
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (terms_[i].fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, terms_[i].fd, &ev);
  }
}

void Worker::Kill(Term& t) {
  // The answer can no longer come, so it must not hold up the drain in Measure.
  if (t.state == tInFlight) s_.inflight.fetch_sub(1);
  if (t.fd >= 0) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, t.fd, nullptr);
    close(t.fd);
  }
  t.fd = -1;
  t.state = tDead;
}

void Worker::OnEvent(Term& t, uint32_t events) {
  if (t.state == tDead) return;
  if (t.state == tConnecting) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // The first event on a connecting socket means that the attempt has ended, and SO_ERROR tells
    // how.
    getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0 || (events & (EPOLLERR | EPOLLHUP))) {
      if (s_.refused.fetch_add(1) < 5)
        std::fprintf(stderr, "quillmark-bench: terminal %d: connect: %s\n", t.index + 1,
                     std::strerror(soerr ? soerr : ECONNRESET));
      Kill(t);
      return;
    }
    t.state = tFirstScreen;
    // The wait for the first screen counts from here, and Sweep measures it against lostAfter.
    t.sentAt = Now();
    s_.connected.fetch_add(1);
    s_.lastConnected.store(t.sentAt);
    // Stops asking for writability. An idle socket is nearly always writable, so epoll would
    // otherwise return at once on each pass.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(&t - terms_.data());
    epoll_ctl(ep_, EPOLL_CTL_MOD, t.fd, &ev);
    // The first bytes may be reported together with the finished connect, in which case they are
    // read now.
    if (!(events & EPOLLIN)) return;
  }
  if (events & EPOLLIN) {
    // One buffer per worker thread is enough, because OnBytes copies what it needs into the
    // terminal.
    static thread_local char buf[65536];
    for (;;) {
      ssize_t n = recv(t.fd, buf, sizeof buf, 0);
      if (n > 0) {
        OnBytes(t, std::string_view(buf, static_cast<size_t>(n)));
        // A read that does not fill the buffer has very likely emptied the socket, which saves
        // another call. Should more arrive, epoll reports it again.
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      // Closed by the server.
      if (s_.closedByServer.fetch_add(1) < 5)
        std::fprintf(stderr, "quillmark-bench: terminal %d: connection closed by the server\n", t.index + 1);
      Kill(t);
      return;
    }
  } else if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (s_.closedByServer.fetch_add(1) < 5)
      std::fprintf(stderr, "quillmark-bench: terminal %d: connection closed by the server\n", t.index + 1);
    Kill(t);
  }
}

void Worker::OnBytes(Term& t, std::string_view bytes) {
  // The end mark may be split between two reads, so the search steps back over its length less
  // one. The mark has 14 bytes: with 100 bytes already held, it starts at 87.
  size_t from = t.buf.size() >= kScreenDone.size() ? t.buf.size() - kScreenDone.size() + 1 : 0;
  t.buf.append(bytes);
  for (;;) {
    size_t at = t.buf.find(kScreenDone, from);
    if (at == std::string::npos) break;
    size_t end = at + kScreenDone.size();
    Ns now = Now();
    // Copied out before ScreenComplete runs, because that may send the next keys, and Send clears
    // the buffer.
    std::string exchange = t.buf.substr(0, end);
    t.buf.erase(0, end);
    ScreenComplete(t, now, exchange);
    if (t.state == tDead) return;
    from = 0;
  }
  // Bound what one terminal keeps when no screen ends (the first screen after
  // connecting comes after a long lock-text prelude).
  if (t.buf.size() > 8192) t.buf.erase(0, t.buf.size() - kScreenDone.size());
}

void Worker::ScreenComplete(Term& t, Ns now, std::string_view exchange) {
  if (t.state == tFirstScreen) {
    t.state = tIdle;
    s_.ready.fetch_add(1);
    s_.lastReady.store(now);
  } else if (t.state == tInFlight) {
    s_.inflight.fetch_sub(1);
    t.state = tIdle;
    // The exchange on the flag lets just one terminal in the whole run print its bytes, whichever
    // worker gets there first.
    if (s_.capture && !s_.captured.exchange(true))
      std::fprintf(stderr, "quillmark-bench: one exchange as the terminal received it (%zu bytes):\n%s\n",
                   exchange.size(), Escaped(exchange).c_str());
    Ns ms = s_.measureStart.load(), me = s_.measureEnd.load();
    {
      std::lock_guard<std::mutex> g(stats.lock);
      // Latency runs from the origin, which is the planned time in a paced run, so time spent
      // waiting behind schedule is included.
      if (t.origin >= ms && t.origin < me) stats.latencies.push_back(now - t.origin);
      if (now >= ms && now < me) ++stats.done;
      if (reference_.empty()) {
        reference_ = exchange;
      } else if (exchange != reference_) {
        ++stats.odd;
        if (!reportedOdd_) {
          reportedOdd_ = true;
          std::fprintf(stderr, "quillmark-bench: terminal %d received an unusual exchange:\n%s\nexpected:\n%s\n",
                       t.index + 1, Escaped(exchange).c_str(), Escaped(reference_).c_str());
        }
      }
    }
  } else {
    // A screen nobody asked for, for example when the original and a redrawn one both arrive. The
    // state stays as it is, so a send already scheduled still takes place.
    std::lock_guard<std::mutex> g(stats.lock);
    ++stats.extra;
    return;
  }
  // The next exchange.
  int phase = s_.phase.load(std::memory_order_acquire);
  Ns me = s_.measureEnd.load();
  // Nothing new starts once the window has ended, even if this worker has not yet seen the drain
  // phase.
  if (phase == kClosed && now < me) {
    Send(t, now, now);
  } else if (phase == kPaced) {
    // The next time follows from the plan and not from the answer. With a period of 50 ms, an
    // origin of 100 and a screen at 170, the next is 150: it is sent at once and starts with 20 ms
    // of latency already counted.
    Ns next = t.origin + s_.period;
    if (next >= me) return;
    if (next <= now) {
      Send(t, next, now);
    } else {
      t.origin = next;
      t.state = tScheduled;
      timers_.push({next, static_cast<int>(&t - terms_.data())});
    }
  }
}

void Worker::Send(Term& t, Ns origin, Ns now) {
  // Leftovers from before the keys must not count as part of the new exchange, or it would differ
  // from the reference.
  t.buf.clear();
  ssize_t n = send(t.fd, s_.keys.data(), s_.keys.size(), MSG_NOSIGNAL);
  // The keys are a few bytes, so anything but a complete write counts as failed. The terminal then
  // goes idle and sends nothing more until a new phase picks it up.
  if (n != static_cast<ssize_t>(s_.keys.size())) {
    std::lock_guard<std::mutex> g(stats.lock);
    ++stats.sendFailed;
    t.state = tIdle;
    return;
  }
  // Two times are kept: latency is measured from origin, while Sweep judges a loss from sentAt, so
  // a late start alone does not look like a lost screen.
  t.origin = origin;
  t.sentAt = now;
  t.state = tInFlight;
  s_.inflight.fetch_add(1);
}

void Worker::PhaseChanged(int phase, Ns now) {
  seen_ = phase;
  // Plans of the old phase are dropped first. Their terminals must become idle again, because the
  // new phase starts only terminals in that state.
  while (!timers_.empty()) {
    Term& t = terms_[static_cast<size_t>(timers_.top().second)];
    if (t.state == tScheduled) t.state = tIdle;
    timers_.pop();
  }
  if (phase == kClosed) {
    for (auto& t : terms_)
      if (t.state == tIdle) Send(t, now, now);
  } else if (phase == kPaced) {
    // Spread the terminals' first sends evenly over one period, starting a
    // little after the phase began so that every worker has seen it.
    Ns start = s_.runStart.load() + kPlanDelay;
    for (auto& t : terms_) {
      if (t.state != tIdle) continue;
      // Multiplies before dividing, to keep the spread exact in whole numbers. With a period of 50
      // ms and 4 terminals the offsets are 0, 12.5, 25 and 37.5 ms. The index is the global one,
      // so the spread holds over all workers.
      t.origin = start + s_.period * t.index / s_.terminals;
      t.state = tScheduled;
      timers_.push({t.origin, static_cast<int>(&t - terms_.data())});
    }
  }
}

void Worker::FireTimers(Ns now) {
  while (!timers_.empty() && timers_.top().first <= now) {
    Term& t = terms_[static_cast<size_t>(timers_.top().second)];
    timers_.pop();
    // Skips an entry whose terminal was closed after the send was planned.
    if (t.state != tScheduled) continue;
    Ns lag = now - t.origin;
    if (t.origin >= s_.measureStart.load() && t.origin < s_.measureEnd.load()) {
      std::lock_guard<std::mutex> g(stats.lock);
      stats.maxLag = std::max(stats.maxLag, lag);
      if (lag > 100'000) ++stats.lateSends;
    }
    // Passes the plan as the origin, so any lag of this worker also becomes part of the measured
    // latency.
    Send(t, t.origin, now);
  }
}

// Screens that never come: count them and have the host draw them again, so
// one lost frame does not stop a terminal for the rest of the run.
void Worker::Sweep(Ns now) {
  // Going through all terminals is kept to once every 50 ms, which also bounds how late a loss is
  // noticed.
  nextSweep_ = now + 50 * kMs;
  for (auto& t : terms_) {
    if ((t.state == tInFlight || t.state == tFirstScreen) && now - t.sentAt > s_.lostAfter) {
      {
        std::lock_guard<std::mutex> g(stats.lock);
        if (t.state == tInFlight) {
          ++stats.lost;
        } else {
          ++stats.firstLost;
        }
      }
      // Restarts the wait without leaving the state. The redrawn screen then ends the exchange
      // with its full latency from the old origin, and if that fails too, the loss is counted
      // again after another lostAfter. Without a host there is nobody to ask, so the loss is only
      // counted.
      t.sentAt = now;
      if (s_.withHost) s_.RequestResend(t.index + 1);
    }
  }
}

// The host: answers each announcement and each reply with the screen.
class HostSide {
 public:
  HostSide(Shared& shared, int fd) : s_(shared), fd_(fd) {}
  void Run();

 private:
  void Frame(std::string_view frame);
  void Flush();
  // Only queues the screen in out_. Run sends it with Flush after it has gone through the events,
  // so many answers share one send.
  void AddScreen(std::string_view id) {
    out_.append(id);
    out_.append(s_.form);
    out_.append(kFrameEnd);
  }
  Shared& s_;
  int fd_;
  std::string in_, out_;
  // How much of out_ has already gone out. Moving this forward avoids shifting the rest of the
  // string after each partial send.
  size_t outSent_ = 0;
  bool wantWrite_ = false;
  int ep_ = -1;
  int reportedOdd_ = 0;
};

void HostSide::Run() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The event data tells the two sources apart: 0 is the server's link, 1 the resend event.
  ev.data.u64 = 0;
  epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
  ev.data.u64 = 1;
  epoll_ctl(ep_, EPOLL_CTL_ADD, s_.resendEvent, &ev);
  std::vector<epoll_event> events(4);
  static char buf[262144];
  bool closed = false;
  while (s_.phase.load() != kQuit) {
    int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 1) {
        uint64_t v;
        // Sets the event's counter back to zero. Left unread, it would wake epoll_wait again and
        // again.
        if (read(s_.resendEvent, &v, sizeof v) < 0) {
        }
        std::vector<int> ids;
        {
          std::lock_guard<std::mutex> g(s_.resendLock);
          // Takes the whole list in one step, so a worker asking for a redraw hardly ever waits
          // for this lock.
          ids.swap(s_.resend);
        }
        for (int id : ids) AddScreen(std::to_string(id));
        s_.resent.fetch_add(ids.size());
        continue;
      }
      if (events[i].events & EPOLLIN) {
        for (;;) {
          ssize_t r = recv(fd_, buf, sizeof buf, 0);
          if (r > 0) {
            in_.append(buf, static_cast<size_t>(r));
            if (static_cast<size_t>(r) < sizeof buf) break;
            continue;
          }
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
          if (!closed) std::fprintf(stderr, "quillmark-bench: the server closed the host connection\n");
          // The closed link leaves the epoll set and is no longer flushed, but the loop runs on
          // until kQuit, and frames already received are still handled below.
          closed = true;
          epoll_ctl(ep_, EPOLL_CTL_DEL, fd_, nullptr);
          break;
        }
        // Frames are passed on as views into in_, so the string must not change until all are
        // done. It is erased once at the end, which leaves a partial frame for the next read.
        size_t start = 0;
        for (;;) {
          size_t at = in_.find(kFrameEnd, start);
          if (at == std::string::npos) break;
          Frame(std::string_view(in_).substr(start, at - start));
          start = at + kFrameEnd.size();
        }
        in_.erase(0, start);
      }
    }
    if (!closed) Flush();
  }
}

void HostSide::Frame(std::string_view frame) {
  // Splits the leading ID from the data: "12RF01=1212" gives "12" and "RF01=1212". The ID goes
  // back as it came, without being turned into a number.
  size_t digits = 0;
  while (digits < frame.size() && frame[digits] >= '0' && frame[digits] <= '9') ++digits;
  std::string_view id = frame.substr(0, digits), data = frame.substr(digits);
  if (data == s_.reply) {
    s_.replies.fetch_add(1, std::memory_order_relaxed);
    AddScreen(id);
  } else if (data == "I") {
    s_.announced.fetch_add(1);
    s_.lastAnnounced.store(Now());
    AddScreen(id);
  } else if (data == "A" && s_.phase.load() == kClosing) {
    s_.ended.fetch_add(1);
  } else if (data.substr(0, 2) == "RF" && data != s_.reply && s_.phase.load() == kClosing) {
    // The restart message that follows "A" for an ended session.
  } else {
    s_.oddFrames.fetch_add(1);
    if (reportedOdd_++ < 5)
      std::fprintf(stderr, "quillmark-bench: host received the frame %s\n", Escaped(frame).c_str());
  }
}

void HostSide::Flush() {
  while (outSent_ < out_.size()) {
    ssize_t n = send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += static_cast<size_t>(n);
    } else {
      // The rest stays queued. The EPOLLOUT requested below wakes Run once the link has room, and
      // Run then calls Flush again.
      break;
    }
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  }
  bool want = !out_.empty();
  // The epoll set is changed only when the need changes, so an ordinary flush costs no extra
  // system call.
  if (want != wantWrite_) {
    wantWrite_ = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd_, &ev);
  }
}

// Latencies are in microseconds. A serverCpu of -1 means that the server's time could not be read.
struct RunResult {
  std::string mode;
  double seconds = 0, perSecond = 0, p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
  uint64_t exchanges = 0, samples = 0, lost = 0, odd = 0, extra = 0, sendFailed = 0, lateSends = 0;
  double maxLagUs = 0, serverCpu = -1, genCpu = 0;
};

// Nearest rank: 150 samples at 0.99 give 148.5, rounded up to the 149th, so v[148]. nth_element
// reorders the caller's vector, which is harmless between calls but loses the order in time. The
// result is converted from nanoseconds to microseconds.
double Quantile(std::vector<Ns>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) ;
  if (k > 0) --k;
  k = std::min(k, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

RunResult Measure(Shared& s, std::vector<std::unique_ptr<Worker>>& workers, Phase mode, Ns warmup, Ns length,
                  long pid) {
  // Clears what earlier phases left. Counting in the warm-up is then held back by the window: with
  // a warm-up of 1 s and a length of 5 s, it runs from 1 s to 6 s after the start.
  for (auto& w : workers) w->stats.Reset();
  Ns start = Now();
  s.runStart.store(start);
  s.measureStart.store(start + warmup);
  s.measureEnd.store(start + warmup + length);
  s.phase.store(mode, std::memory_order_release);
  SleepUntil(start + warmup);
  // Read at both edges of the window, so neither the warm-up nor the drain enters the CPU figures.
  double cpu0 = ProcessCpu(pid), own0 = OwnCpu();
  SleepUntil(start + warmup + length);
  double cpu1 = ProcessCpu(pid), own1 = OwnCpu();
  // Let what is on its way arrive; no new sends after the window.
  s.phase.store(kDrain, std::memory_order_release);
  // Allows more than lostAfter, so that Sweep can still count a missing screen as lost and ask for
  // it again before the drain gives up.
  Ns drainEnd = Now() + s.lostAfter + 2 * kSec;
  while (s.inflight.load() > 0 && Now() < drainEnd) usleep(2000);
  if (s.inflight.load() > 0)
    std::fprintf(stderr, "quillmark-bench: %d exchanges still unanswered after the run\n", s.inflight.load());
  s.phase.store(kIdle, std::memory_order_release);
  // More than twice the workers' longest wait, so that they have normally seen the idle phase
  // before their stats are collected and another run begins.
  usleep(50'000);

  RunResult r;
  r.mode = mode == kClosed ? "closed" : "paced";
  r.seconds = static_cast<double>(length) / kSec;
  std::vector<Ns> all;
  for (auto& w : workers) {
    std::lock_guard<std::mutex> g(w->stats.lock);
    all.insert(all.end(), w->stats.latencies.begin(), w->stats.latencies.end());
    r.exchanges += w->stats.done;
    r.lost += w->stats.lost;
    r.odd += w->stats.odd;
    r.extra += w->stats.extra;
    r.sendFailed += w->stats.sendFailed;
    r.lateSends += w->stats.lateSends;
    r.maxLagUs = std::max(r.maxLagUs, static_cast<double>(w->stats.maxLag) / 1000.0);
  }
  r.samples = all.size();
  // The rate comes from the completions inside the window, while samples is the number of
  // latencies, so the two counts may differ slightly.
  r.perSecond = static_cast<double>(r.exchanges) / r.seconds;
  if (!all.empty()) {
    double sum = 0;
    for (Ns v : all) sum += static_cast<double>(v);
    r.mean = sum / static_cast<double>(all.size()) / 1000.0;
    r.max = static_cast<double>(*std::max_element(all.begin(), all.end())) / 1000.0;
    r.p50 = Quantile(all, 0.50);
    r.p99 = Quantile(all, 0.99);
    r.p999 = Quantile(all, 0.999);
  }
  if (cpu0 >= 0 && cpu1 >= 0) r.serverCpu = cpu1 - cpu0;
  r.genCpu = own1 - own0;
  return r;
}

int RunCommand(const Options& o) {
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  Shared s;
  std::string target = o.Get("target", "quillmark");
  if (target != "quillmark" && target != "plain") Die("--target is quillmark or plain");
  s.withHost = target == "quillmark";
  s.terminals = static_cast<int>(o.Num("terminals", 1));
  s.port = static_cast<int>(o.Num("port", 0));
  if (s.port <= 0) Die("--port (the terminals' port) is needed");
  int basePort = static_cast<int>(o.Num("base-port", 0));
  if (s.withHost && basePort <= 0) Die("--base-port is needed with --target quillmark");
  s.firstAddress = ParseAddress(o.Get("first-address", "127.1.0.1"));
  if (((s.firstAddress + static_cast<uint32_t>(s.terminals) - 1) >> 24) != 127) Die("too many terminals for 127/8");
  s.lostAfter = static_cast<Ns>(o.Num("lost-after", 5) * kSec);
  double rate = o.Num("rate", 20);
  // The rate is per terminal: 20 exchanges a second make a period of 50 ms.
  s.period = static_cast<Ns>(kSec / rate);
  s.capture = o.Has("capture");
  const std::string screen = o.Get("screen", "exchange");
  if (screen == "receiving") {
    if (!s.withHost) Die("--screen receiving needs --target quillmark");
    s.form = kReceivingForm;
    s.keys = kReceivingKeys;
    s.reply = kReceivingReply;
  } else if (screen != "exchange") {
    Die("--screen is exchange or receiving");
  }
  long pid = static_cast<long>(o.Num("server-pid", 0));
  Ns warmup = static_cast<Ns>(o.Num("warmup", 1) * kSec);
  double closedSeconds = o.Num("closed-seconds", 5), pacedSeconds = o.Num("paced-seconds", 5);
  Ns connectTimeout = static_cast<Ns>(o.Num("connect-timeout", 60) * kSec);
  std::string label = o.Get("label", target);
  int threads = static_cast<int>(o.Num("threads", std::min(4, s.terminals)));
  // At least one worker, and never more workers than terminals, so none is left without work.
  threads = std::max(1, std::min(threads, s.terminals));
  if (FileLimit() < static_cast<size_t>(s.terminals) + 64)
    Die("the file limit (" + std::to_string(FileLimit()) + ") is too low for " + std::to_string(s.terminals) +
        " terminals; raise it with ulimit -n");

  // Non-blocking, so the host's read cannot hang, and created before the threads that use it.
  s.resendEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int hostFd = -1;
  if (s.withHost) {
    hostFd = ConnectWithin(basePort, 5 * kSec);
    if (hostFd < 0) Die("cannot connect the host to port " + std::to_string(basePort));
    // A ping first: its answer shows the link is registered before any
    // terminal comes, so every announcement reaches this host.
    if (!SendAll(hostFd, std::string("0*") + std::string(kFrameEnd), kSec)) Die("cannot send to the base port");
    std::string got;
    Ns end = Now() + 5 * kSec;
    // The answer may arrive in pieces, so the bytes are collected until the whole frame is there.
    while (got.find(std::string("0Z0*") + std::string(kFrameEnd)) == std::string::npos) {
      if (Now() > end) Die("no answer to the host's ping");
      char b[256];
      ssize_t n = recv(hostFd, b, sizeof b, 0);
      if (n > 0) got.append(b, static_cast<size_t>(n));
      else if (n == 0) Die("the server closed the host connection");
      else usleep(1000);
    }
  }
  usleep(200'000);
  // Memory before any terminal exists but with the host link already in place, so the later
  // difference belongs to the terminals.
  long rss0 = ProcessRssKib(pid);

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threadsRunning;
  // All workers are created before the first thread starts, because each thread keeps a reference
  // into this vector, and growing it would move the elements.
  for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>(s, i, threads));
  for (auto& w : workers) threadsRunning.emplace_back([&w] { w->Run(); });
  std::unique_ptr<HostSide> host;
  std::thread hostThread;
  if (s.withHost) {
    host = std::make_unique<HostSide>(s, hostFd);
    hostThread = std::thread([&host] { host->Run(); });
  }

  // Connect every terminal at once.
  Ns t0 = Now();
  s.connectStart.store(t0);
  s.go.store(true);
  Ns deadline = t0 + connectTimeout;
  auto settled = [&] {
    // Refused and closed terminals are taken off, otherwise the wait would always run to its
    // deadline. Of 100 terminals with 3 refused, 97 announcements and 97 first screens are enough.
    int gone = s.refused.load() + s.closedByServer.load();
    bool announced = !s.withHost || s.announced.load() >= s.terminals - gone;
    return announced && s.ready.load() >= s.terminals - gone;
  };
  while (!settled() && Now() < deadline) usleep(1000);
  double connectMs = -1, readyMs = -1, establishedMs = -1;
  if (s.connected.load() > 0) establishedMs = static_cast<double>(s.lastConnected.load() - t0) / kMs;
  if (s.withHost && s.announced.load() > 0) connectMs = static_cast<double>(s.lastAnnounced.load() - t0) / kMs;
  if (!s.withHost) connectMs = establishedMs;
  if (s.ready.load() > 0) readyMs = static_cast<double>(s.lastReady.load() - t0) / kMs;
  int firstLost = 0;
  for (auto& w : workers) {
    std::lock_guard<std::mutex> g(w->stats.lock);
    firstLost += static_cast<int>(w->stats.firstLost);
  }
  if (!settled())
    std::fprintf(stderr,
                 "quillmark-bench: after %.0f s: %d of %d terminals connected, %d announced, %d with their screen\n",
                 static_cast<double>(connectTimeout) / kSec, s.connected.load(), s.terminals, s.announced.load(),
                 s.ready.load());
  s.phase.store(kIdle);
  // Gives the sessions half a second to settle before the second memory reading. The growth is
  // divided by the number of terminals asked for: 20000 KiB over 1000 terminals print as 20480
  // bytes each.
  usleep(500'000);
  long rssN = ProcessRssKib(pid);

  std::printf("CONNECT label=%s target=%s terminals=%d threads=%d connected=%d announced=%d ready=%d refused=%d "
              "closed=%d first_screens_lost=%d established_ms=%.1f connect_ms=%.1f ready_ms=%.1f rss0_kib=%ld "
              "rssn_kib=%ld per_session_b=%.0f\n",
              label.c_str(), target.c_str(), s.terminals, threads, s.connected.load(), s.announced.load(),
              s.ready.load(), s.refused.load(), s.closedByServer.load(), firstLost, establishedMs, connectMs, readyMs,
              rss0, rssN,
              rss0 > 0 && rssN > 0 ? static_cast<double>(rssN - rss0) * 1024.0 / s.terminals : -1.0);
  std::fflush(stdout);

  std::vector<RunResult> results;
  // Without a single terminal in session there would be nothing to measure. The closed run comes
  // first, and the paced one reuses the same connections.
  if (s.ready.load() > 0) {
    if (closedSeconds > 0) results.push_back(Measure(s, workers, kClosed, warmup, static_cast<Ns>(closedSeconds * kSec), pid));
    if (pacedSeconds > 0) results.push_back(Measure(s, workers, kPaced, warmup, static_cast<Ns>(pacedSeconds * kSec), pid));
  }
  for (auto& r : results) {
    std::printf("RESULT label=%s target=%s screen=%s mode=%s terminals=%d rate=%g seconds=%g exchanges=%" PRIu64
                " per_second=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f mean_us=%.1f samples=%" PRIu64
                " lost=%" PRIu64 " odd=%" PRIu64 " extra=%" PRIu64 " send_failed=%" PRIu64 " late_sends=%" PRIu64
                " max_send_lag_us=%.1f server_cpu_s=%.3f cpu_s_per_1000=%.4f gen_cpu_s=%.3f\n",
                label.c_str(), target.c_str(), screen.c_str(), r.mode.c_str(), s.terminals,
                r.mode == "paced" ? rate : 0.0,
                r.seconds, r.exchanges, r.perSecond, r.p50, r.p99, r.p999, r.max, r.mean, r.samples, r.lost, r.odd,
                r.extra, r.sendFailed, r.lateSends, r.maxLagUs, r.serverCpu,
                r.serverCpu >= 0 && r.exchanges > 0 ? r.serverCpu * 1000.0 / static_cast<double>(r.exchanges) : -1.0,
                r.genCpu);
  }
  if (s.withHost)
    std::printf("HOST label=%s replies=%" PRIu64 " resent=%" PRIu64 " odd_frames=%" PRIu64 "\n", label.c_str(),
                s.replies.load(), s.resent.load(), s.oddFrames.load());
  std::fflush(stdout);

  // Hang up every terminal, give the server time to report the ended
  // sessions to the host, then close the host.
  s.phase.store(kClosing);
  // The workers close their sockets as they finish, so after the joins all terminals have hung up.
  for (auto& t : threadsRunning) t.join();
  if (s.withHost) {
    uint64_t live = static_cast<uint64_t>(s.announced.load());
    // Three seconds plus half a millisecond per terminal: 10000 terminals get 8 s.
    Ns end = Now() + 3 * kSec + static_cast<Ns>(s.terminals) * kMs / 2;
    while (s.ended.load() < live && Now() < end) usleep(2000);
    if (s.ended.load() < live)
      std::fprintf(stderr, "quillmark-bench: only %" PRIu64 " of %" PRIu64 " ended sessions were reported to the host\n",
                   s.ended.load(), live);
  }
  // Only now may the host thread stop, since it was the one counting the ended sessions. Its link
  // is closed after the join, when nobody reads from it any more.
  s.phase.store(kQuit);
  if (hostThread.joinable()) hostThread.join();
  if (hostFd >= 0) close(hostFd);
  close(s.resendEvent);
  return 0;
}

// ---- the trivial responder ----------------------------------------------------

volatile sig_atomic_t gStop = 0;
void OnStop(int) { gStop = 1; }

int RespondCommand(const Options& o) {
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  int port = static_cast<int>(o.Num("port", 0));
  // Lets the responder end by itself when nobody sends it a signal.
  Ns until = Now() + static_cast<Ns>(o.Num("max-seconds", 1800) * kSec);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(INADDR_LOOPBACK, port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0)
    Die("cannot listen on 127.0.0.1:" + std::to_string(port));
  std::string first = std::string(kLock) + std::string(kPage) + std::string(kUnlock);
  // A new connection gets the screen alone, while an Enter gets the echo in front of it, as the
  // typed characters would come back from the server.
  std::string answer = std::string(kEcho) + first;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<epoll_event> events(1024);
  static char buf[65536];
  while (!gStop && Now() < until) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        // Accepts until nothing is waiting, because many terminals connect at the same moment and
        // one event can stand for all of them.
        for (;;) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          NoDelay(c);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          if (send(c, first.data(), first.size(), MSG_NOSIGNAL) < 0) {
          }
        }
        continue;
      }
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      // A closed or failed connection is just closed. That also takes it out of the epoll set, as
      // no other descriptor refers to it.
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        close(fd);
        continue;
      }
      std::string out;
      // Counts Enter keys and not reads: two of them in one read get two answers, and a read
      // without one gets none.
      for (ssize_t k = 0; k < r; ++k)
        if (buf[k] == '\r') out += answer;
      if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
      }
    }
  }
  return 0;
}

// ---- small helpers for the script -------------------------------------------

int FreePortCommand(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(INADDR_LOOPBACK, 0);
    // Port 0 makes the kernel choose, and getsockname below reveals the choice.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("cannot bind a port");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%s%d", i ? " " : "", ntohs(a.sin_port));
    fds.push_back(fd);  // kept open until all are chosen, so they differ
  }
  std::printf("\n");
  for (int fd : fds) close(fd);
  return 0;
}

// Waits until something listens on the port, without connecting: a
// connection to the telnet port would be a terminal session of its own.
bool Listening(int port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    unsigned local = 0, localPort = 0, state = 0;
    // The columns are hexadecimal, so port 8080 stands there as 1F90, and state 0A means
    // listening. The heading line does not yield three values and is passed over. The local
    // address is read but not compared, so a listener on any IPv4 address counts.
    if (std::sscanf(line, " %*d: %x:%x %*x:%*x %x", &local, &localPort, &state) == 3)
      found = static_cast<int>(localPort) == port && state == 0x0A;
  }
  std::fclose(f);
  return found;
}

int WaitPortCommand(int port, double seconds) {
  Ns end = Now() + static_cast<Ns>(seconds * kSec);
  while (!Listening(port)) {
    // The status 1 tells the calling script that the time ran out.
    if (Now() > end) return 1;
    usleep(10'000);
  }
  return 0;
}

// ---- console: host pings while browsers poll the session list ----------------

// Blocking reads on a non-blocking socket, with a deadline.
bool RecvSome(int fd, std::string& into, Ns end) {
  char b[65536];
  // Returns as soon as some bytes have come, which may be less than a whole message, so callers
  // loop until they have what they need. The poll is cut into 10 ms pieces to keep the deadline in
  // sight.
  while (Now() < end) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n > 0) {
      into.append(b, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return false;
}

// One client asking for /api/sessions again as soon as each answer is in.
void PollSessions(int port, std::atomic<bool>& stop, std::atomic<long>& lists, std::atomic<long>& bytes,
                  std::atomic<long>& failures) {
  int fd = ConnectWithin(port, 5 * kSec);
  if (fd < 0) {
    ++failures;
    return;
  }
  const std::string request = "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // One connection serves all requests, so bytes are kept here until a whole answer is there, and
  // only that answer is removed.
  std::string got;
  while (!stop.load()) {
    if (!SendAll(fd, request, 5 * kSec)) break;
    size_t head = std::string::npos;
    while ((head = got.find("\r\n\r\n")) == std::string::npos)
      if (!RecvSome(fd, got, Now() + 10 * kSec)) goto failed;
    {
      const size_t at = got.find("Content-Length: ");
      // A match behind the end of the headers would be text from the body and not the header
      // itself.
      if (at == std::string::npos || at > head) goto failed;
      const size_t length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
      // The body starts 4 bytes behind head, after the blank line, so with head at 100 and a
      // length of 500 the answer is complete at 604 bytes.
      while (got.size() < head + 4 + length)
        if (!RecvSome(fd, got, Now() + 10 * kSec)) goto failed;
      if (got.compare(0, 12, "HTTP/1.1 200") != 0) goto failed;
      got.erase(0, head + 4 + length);
      ++lists;
      bytes += static_cast<long>(length);
    }
  }
  close(fd);
  return;
failed:
  ++failures;
  close(fd);
}

// Round trips of the host's ping ("0*", answered "0Z0*") every `every`.
std::vector<Ns> Pings(int hostFd, Ns length, Ns every) {
  std::vector<Ns> rtts;
  const std::string ping = std::string("0*") + std::string(kFrameEnd);
  const std::string pong = std::string("0Z0*") + std::string(kFrameEnd);
  std::string got;
  const Ns end = Now() + length;
  // One ping is under way at a time. If an answer takes longer than the interval, the next planned
  // time is already past and the next ping leaves without a pause. The round trip is taken from
  // the actual send.
  for (Ns next = Now(); next < end; next += every) {
    SleepUntil(next);
    const Ns sent = Now();
    if (!SendAll(hostFd, ping, kSec)) Die("cannot send the host's ping");
    size_t at;
    while ((at = got.find(pong)) == std::string::npos)
      if (!RecvSome(hostFd, got, sent + 10 * kSec)) Die("no answer to the host's ping within 10 s");
    rtts.push_back(Now() - sent);
    // Also drops whatever arrived before the answer, so other frames from the server do not pile
    // up.
    got.erase(0, at + pong.size());
  }
  return rtts;
}

int ConsoleCommand(const Options& o) {
  RaiseFileLimit();
  const int port = static_cast<int>(o.Num("port", 0)), basePort = static_cast<int>(o.Num("base-port", 0));
  const int adminPort = static_cast<int>(o.Num("admin-port", 0));
  const int terminals = static_cast<int>(o.Num("terminals", 10000)), clients = static_cast<int>(o.Num("clients", 8));
  const Ns length = static_cast<Ns>(o.Num("seconds", 5) * kSec);
  const Ns every = static_cast<Ns>(o.Num("ping-ms", 2) * kMs);
  const uint32_t first = ParseAddress(o.Get("first-address", "127.1.0.1"));
  if (port <= 0 || basePort <= 0 || adminPort <= 0) Die("console wants --port, --base-port and --admin-port");
  if (FileLimit() < static_cast<size_t>(terminals) + 64) Die("the file limit is too low; raise it with ulimit -n");

  int hostFd = ConnectWithin(basePort, 5 * kSec);
  if (hostFd < 0) Die("cannot connect the host");
  Pings(hostFd, 1, kSec);  // one: the link is registered before any terminal comes
  // The terminals connect; the host drains their announcements.
  std::vector<int> fds;
  // The sockets are kept open only to hold their sessions, and what the server draws on them is
  // never read.
  for (int k = 0; k < terminals; ++k) {
    int err = 0;
    const int fd = StartConnect(first + static_cast<uint32_t>(k), port, &err);
    if (fd < 0) Die(std::string("terminal connect: ") + std::strerror(err));
    fds.push_back(fd);
  }
  std::string announced;
  long seen = 0;
  const Ns connectEnd = Now() + 120 * kSec;
  while (seen < terminals) {
    if (!RecvSome(hostFd, announced, connectEnd)) Die("not every terminal was announced within 120 s");
    // Counts frames whose last byte is 'I' and removes each one with its two end bytes. A partial
    // frame stays for the next read.
    for (size_t at; (at = announced.find(kFrameEnd)) != std::string::npos; announced.erase(0, at + 2))
      if (at > 0 && announced[at - 1] == 'I') ++seen;
  }
  std::fprintf(stderr, "quillmark-bench: %d sessions; pings without the console\n", terminals);
  // The baseline for the later figures: the same pings with all sessions open but no client asking
  // for lists. It takes at most 2 s.
  std::vector<Ns> quiet = Pings(hostFd, std::min<Ns>(length, 2 * kSec), every);

  std::atomic<bool> stop{false};
  std::atomic<long> lists{0}, bytes{0}, failures{0};
  std::vector<std::thread> polling;
  for (int c = 0; c < clients; ++c)
    polling.emplace_back([&] { PollSessions(adminPort, stop, lists, bytes, failures); });
  SleepUntil(Now() + kSec / 2);  // every client has its first list under way
  // Lists finished in the first half second are taken off, so the rate covers only the time of the
  // measured pings.
  const long lists0 = lists.load();
  const Ns start = Now();
  std::vector<Ns> busy = Pings(hostFd, length, every);
  const double seconds = static_cast<double>(Now() - start) / kSec;
  const long listed = lists.load() - lists0;
  stop = true;
  for (auto& t : polling) t.join();
  for (int fd : fds) close(fd);
  close(hostFd);
  // Quantile gives microseconds, so one more division by 1000 makes milliseconds. The maximum is
  // taken straight from nanoseconds and therefore divided by a million.
  const double p99Quiet = Quantile(quiet, 0.99) / 1000.0;
  const double p50 = Quantile(busy, 0.5) / 1000.0, p99 = Quantile(busy, 0.99) / 1000.0;
  const double max = static_cast<double>(*std::max_element(busy.begin(), busy.end())) / 1e6;
  std::printf("CONSOLE terminals=%d clients=%d pings=%zu ping_p50_ms=%.3f ping_p99_ms=%.3f ping_max_ms=%.3f "
              "quiet_p99_ms=%.3f lists_per_s=%.1f list_bytes=%ld failures=%ld\n",
              terminals, clients, busy.size(), p50, p99, max, p99Quiet, static_cast<double>(listed) / seconds,
              listed > 0 ? bytes.load() / std::max(1L, lists.load()) : 0L, failures.load());
  // Succeeds only if no client failed and at least one list was finished while the pings were
  // measured.
  return failures.load() == 0 && listed > 0 ? 0 : 1;
}

void Usage() {
  std::fprintf(stderr,
               "usage: quillmark-bench run --port P [--target quillmark --base-port B | --target plain]\n"
               "                           [--terminals N] [--first-address 127.1.0.1] [--threads W]\n"
               "                           [--closed-seconds S] [--paced-seconds S] [--rate R] [--warmup S]\n"
               "                           [--server-pid PID] [--lost-after S] [--connect-timeout S]\n"
               "                           [--label TEXT] [--capture] [--screen exchange|receiving]\n"
               "       quillmark-bench console --port P --base-port B --admin-port A [--terminals N]\n"
               "                           [--clients C] [--seconds S] [--ping-ms MS] [--first-address 127.1.0.1]\n"
               "       quillmark-bench respond --port P [--max-seconds S]\n"
               "       quillmark-bench freeport [COUNT]\n"
               "       quillmark-bench waitport PORT [SECONDS]   (until something listens on it)\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "run") return RunCommand(ParseOptions(argc, argv, 2));
  if (cmd == "console") return ConsoleCommand(ParseOptions(argc, argv, 2));
  if (cmd == "respond") return RespondCommand(ParseOptions(argc, argv, 2));
  if (cmd == "freeport") return FreePortCommand(argc > 2 ? std::atoi(argv[2]) : 1);
  // Without a port this does not match and ends in the usage text with status 2. The default wait
  // is 10 s.
  if (cmd == "waitport" && argc > 2) return WaitPortCommand(std::atoi(argv[2]), argc > 3 ? std::atof(argv[3]) : 10);
  Usage();
  return 2;
}
