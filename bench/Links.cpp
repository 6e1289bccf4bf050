// quillmark-bench-links: telnet, TLS and SSH terminals side by side against
// one server (bench/links runs it):
//
//   idle memory   N sessions of one transport held open; the server's
//                 resident memory before and after, per session
//   closed loop   N terminals of one transport, each typing "12" and Enter
//                 as soon as its form is back; exchanges per second
//   storm         100 telnet terminals paced at 10 exchanges/s; their p99
//                 before, then while N TLS and N SSH terminals connect at
//                 once, and the time until all of those are in session;
//                 the storm's clients at nice LINKS_STORM_NICE (default 19)
//   flood         (--flood) 50 paced telnet terminals' p99 before and while
//                 strangers flood SSH key exchanges or TLS ClientHellos,
//                 and how long a real SSH device takes meanwhile
//
// Usage: quillmark-bench-links QUILLMARK_BINARY [IDLE_N] [LOOP_N] [STORM_N] [SECONDS]
//        quillmark-bench-links QUILLMARK_BINARY --flood KIND CLIENTS [spread|own] [SECONDS]
// One thread per terminal: the clients' own cost shares the machine with
// the server, so the figures are ratios within one run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remote/BenchServer.h"
#include "remote/LinkClient.h"
#include "remote/RawSsh.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quillmark::testing::FormHost;
using quillmark::testing::LinkClient;
using quillmark::testing::ResidentKib;
using quillmark::testing::TerminalAddress;
using quillmark::testing::Transport;

const char* Name(Transport t) { return t == Transport::Telnet ? "telnet" : t == Transport::Tls ? "tls" : "ssh"; }

struct Setup {
  std::string dir, key;
  int telnet = quillmark::testing::FreeLoopbackPort(), base = quillmark::testing::FreeLoopbackPort(), tls = quillmark::testing::FreeLoopbackPort(), ssh = quillmark::testing::FreeLoopbackPort();
  pid_t pid = -1;
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
};

// A failing command is only reported on stderr, and the benchmark goes on. The command's own
// output is discarded to keep the result lines readable.
void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

bool StartServer(const std::string& binary, Setup& s) {
  char templ[] = "/tmp/quillmark-links-XXXXXX";
  s.dir = ::mkdtemp(templ);
  s.key = s.dir + "/id";
  Run("ssh-keygen -q -t ed25519 -N '' -f " + s.key);
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=bench -keyout " +
      s.dir + "/tls.key -out " + s.dir + "/tls.crt");
  std::ifstream pub(s.key + ".pub");
  std::string line;
  std::getline(pub, line);
  std::ofstream(s.dir + "/authorized_keys") << "terminal-ids=\"100001-199999\" " << line << "\n";
  std::ofstream(s.dir + "/settings.toml")
      << "TelnetPort = " << s.telnet << "\nBasePort = " << s.base << "\nSessionInactivityTimeout = 0\n"
      << "TlsPort = " << s.tls << "\nTlsCertificate = \"" << s.dir << "/tls.crt\"\nTlsKey = \"" << s.dir
      << "/tls.key\"\nSshPort = " << s.ssh << "\nSshHostKey = \"" << s.dir << "/host_key\"\nSshAuthorizedKeys = \""
      << s.dir << "/authorized_keys\"\n"
      << "Map1 = \"127.1.0.0,127.1.255.255,1,65536,False,16,40,VT220\"\n"
      << "Map2 = \"127.3.0.1,127.3.0.1,100001,199999,False,16,40,VT220\"\n";
  s.pid = ::fork();
  if (s.pid == 0) {
    ::setenv("QUILLMARK_SETTINGS", (s.dir + "/settings.toml").c_str(), 1);
    ::setenv("QUILLMARK_TRACE", (s.dir + "/trace.log").c_str(), 1);
    ::setenv("QUILLMARK_TRACE_LEVEL", "1", 1);
    ::setenv("QUILLMARK_INTERFACE_ADDRESS", "127.0.0.1", 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return quillmark::testing::WaitForListener(s.base) && quillmark::testing::WaitForListener(s.tls) && quillmark::testing::WaitForListener(s.ssh);
}

void StopServer(Setup& s) {
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  Run("rm -rf " + s.dir);
}


quillmark::testing::LinkOptions Options(const Setup& s, uint32_t from) {
  quillmark::testing::LinkOptions o;
  o.from = quillmark::testing::AddressText(from);
  o.limit = 30s;
  o.tlsContext = s.client;
  o.keyFile = s.key;
  o.user = "bench";
  return o;
}

// Opens `count` terminals from `threads` threads, each at `nice` (0: as the
// bench itself); they stay open in `into`.
void OpenMany(Setup& s, Transport t, int count, int first, std::vector<std::unique_ptr<LinkClient>>& into, int threads,
              int nice = 0) {
  const int port = t == Transport::Telnet ? s.telnet : t == Transport::Tls ? s.tls : s.ssh;
  std::vector<std::unique_ptr<LinkClient>> made(static_cast<size_t>(count));
  std::vector<std::thread> workers;
  std::atomic<int> next{0};
  for (int w = 0; w < threads; ++w)
    workers.emplace_back([&] {
      if (nice != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      for (int i; (i = next++) < count;) {
        auto terminal = quillmark::testing::OpenLink(t, port, Options(s, TerminalAddress(first + i)));
        if (terminal->Open() && terminal->ReadPast("Qty:", 20s)) made[static_cast<size_t>(i)] = std::move(terminal);
      }
    });
  for (auto& w : workers) w.join();
  for (auto& m : made)
    if (m) into.push_back(std::move(m));
}

void IdleMemory(const std::string& binary, int n) {
  for (Transport t : {Transport::Telnet, Transport::Tls, Transport::Ssh}) {
    Setup s;
    if (!StartServer(binary, s)) {
      std::fprintf(stderr, "the server did not start\n");
      return;
    }
    {
      FormHost host(s.base);
      std::this_thread::sleep_for(300ms);
      const long before = ResidentKib(s.pid);
      std::vector<std::unique_ptr<LinkClient>> terminals;
      OpenMany(s, t, n, 0, terminals, 16);
      std::this_thread::sleep_for(1500ms);
      const long after = ResidentKib(s.pid);
      std::printf("idle memory\t%s\t%zu sessions\t%.1f KiB per session\n", Name(t), terminals.size(),
                  terminals.empty() ? 0.0 : double(after - before) / double(terminals.size()));
      std::fflush(stdout);
    }
    StopServer(s);
  }
}

double ClosedLoop(Setup& s, Transport t, int n, std::chrono::seconds length) {
  std::vector<std::unique_ptr<LinkClient>> terminals;
  OpenMany(s, t, n, t == Transport::Tls ? 20000 : 0, terminals, 32);
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> exchanges{0};
  std::vector<std::thread> threads;
  for (auto& terminal : terminals)
    threads.emplace_back([&, term = terminal.get()] {
      while (!stop) {
        if (!term->Write("12\r") || !term->ReadPast("Qty:", 20s)) return;
        if (measuring) ++exchanges;
      }
    });
  std::this_thread::sleep_for(1s);
  measuring = true;
  std::this_thread::sleep_for(length);
  measuring = false;
  const long done = exchanges;
  stop = true;
  for (auto& th : threads) th.join();
  return double(done) / double(length.count());
}

void Loop(const std::string& binary, int n, std::chrono::seconds length) {
  double telnet = 0;
  for (Transport t : {Transport::Telnet, Transport::Tls, Transport::Ssh}) {
    Setup s;
    if (!StartServer(binary, s)) return;
    double rate;
    {
      FormHost host(s.base);
      rate = ClosedLoop(s, t, n, length);
    }
    StopServer(s);
    if (t == Transport::Telnet) telnet = rate;
    std::printf("closed loop\t%s\t%d terminals\t%.0f exchanges/s\t%.0f%% of telnet\n", Name(t), n, rate,
                telnet > 0 ? 100 * rate / telnet : 0);
    std::fflush(stdout);
  }
}

// Takes its own copy to sort. The index is cut down to a whole number: 100 samples give 0.99 * 99
// = 98.01, so v[98], the second largest.
double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(0.99 * double(v.size() - 1))];
}

// `count` telnet terminals typing "12" and Enter every 100 ms, a thread
// each, from 3 s before an event on: how long each exchange took before it,
// and during it; none counted after.
class Paced {
 public:
  Paced(Setup& s, int count) {
    OpenMany(s, Transport::Telnet, count, 40000, terminals_, 8);
    for (auto& terminal : terminals_)
      threads_.emplace_back([this, term = terminal.get()] {
        auto next = Clock::now();
        while (phase_ != kStopped) {
          next += 100ms;
          std::this_thread::sleep_until(next);
          const auto start = Clock::now();
          if (!term->Write("12\r") || !term->ReadPast("Qty:", 20s)) return;
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          std::lock_guard lock(mutex_);
          if (phase_ == kBefore) before_.push_back(ms);
          if (phase_ == kDuring) during_.push_back(ms);
        }
      });
    std::this_thread::sleep_for(3s);
  }
  ~Paced() { Stop(); }

  // The event has begun; it is over.
  void Begin() { phase_ = kDuring; }
  void End() { phase_ = kAfter; }
  void Stop() {
    phase_ = kStopped;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Once stopped.
  const std::vector<double>& Before() const { return before_; }
  const std::vector<double>& During() const { return during_; }

 private:
  enum Phase { kBefore, kDuring, kAfter, kStopped };
  std::atomic<int> phase_{kBefore};
  std::mutex mutex_;
  std::vector<double> before_, during_;
  std::vector<std::unique_ptr<LinkClient>> terminals_;
  std::vector<std::thread> threads_;
};

// `nice`: the storm's clients' own; at 19 their crypto yields the cores to
// the server and the paced terminals, as clients on other machines would.
void Storm(const std::string& binary, int n, int nice) {
  Setup s;
  if (!StartServer(binary, s)) return;
  {
    FormHost host(s.base);
    Paced typing(s, 100);
    typing.Begin();
    const auto start = Clock::now();
    std::vector<std::unique_ptr<LinkClient>> tls, ssh;
    std::thread a([&] { OpenMany(s, Transport::Tls, n, 0, tls, n, nice); });
    std::thread b([&] { OpenMany(s, Transport::Ssh, n, 0, ssh, n, nice); });
    a.join();
    b.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(500ms);
    typing.Stop();
    const std::vector<double>& before = typing.Before();
    const std::vector<double>& during = typing.During();
    std::printf("storm\tclients at nice %d\t%zu tls + %zu ssh in session in %.2f s\tpaced telnet p99 %.2f ms before, "
                "%.2f ms during (%.1fx)\n",
                nice, tls.size(), ssh.size(), seconds, P99(before), P99(during),
                P99(before) > 0 ? P99(during) / P99(before) : 0);
  }
  StopServer(s);
}

// --- floods of handshakes that a stranger starts for nothing.

// Reads the server's answer until `packets` packets have come; false when
// it closed or turned the link away first, or 5 s passed.
bool ReadPackets(int fd, int packets) {
  std::string in;
  char chunk[8192];
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    in.append(chunk, static_cast<size_t>(n));
    const quillmark::testing::SshAnswer answer = quillmark::testing::ParseSsh(in);
    if (!answer.messages.empty() && answer.messages.back() == 1) return false;  // a disconnect: turned away
    if (answer.messages.size() >= static_cast<size_t>(packets)) return true;
  }
  return false;
}

// From `client`'s own address, or from a new address for every connection
// (many addresses, as a botnet has).
uint32_t FloodAddress(int client, long attempt, bool spread) {
  if (!spread) return (127u << 24) | (4u << 16) | static_cast<uint32_t>(client + 1);
  const uint32_t n = static_cast<uint32_t>((attempt * 131 + client) % 65000) + 1;
  return (127u << 24) | (5u << 16) | n;
}

// A TLS ClientHello as OpenSSL's client writes it, made once and sent by
// every flooding client as it is.
std::string ClientHello(SSL_CTX* context) {
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  return hello;
}

// 50 paced telnet terminals; their p99 before and during a flood, and how
// long a real SSH device takes to get its form during it.
void Flood(const std::string& binary, const std::string& kind, int clients, bool spread, int seconds) {
  Setup s;
  if (!StartServer(binary, s)) return;
  {
    FormHost host(s.base);
    Paced typing(s, 50);
    std::atomic<long> done{0}, refused{0};
    std::vector<std::thread> flood;
    const auto floodStart = Clock::now();
    std::atomic<bool> flooding{true};
    typing.Begin();
    const std::string hello = kind == "tls" ? ClientHello(s.client) : "";
    std::atomic<int> next{0};
    if (kind == "tls") {
      for (int w = 0; w < 20; ++w)
        flood.emplace_back([&, w] {
          std::vector<int> fds;
          for (int i; (i = next++) < clients;) {
            const int fd = quillmark::testing::ConnectFrom(s.tls, quillmark::testing::AddressText(FloodAddress(i % 250, i / 250, spread)));
            if (fd < 0) continue;
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
          }
          // The first answer of each, or its end; within 10 s in all.
          std::vector<pollfd> waiting;
          for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
          const auto end = Clock::now() + 10s;
          while (!waiting.empty() && Clock::now() < end) {
            if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
            for (size_t i = 0; i < waiting.size();) {
              if (!waiting[i].revents) {
                ++i;
                continue;
              }
              char chunk[4096];
              const ssize_t got = ::recv(waiting[i].fd, chunk, sizeof chunk, 0);
              (got > 0 ? done : refused)++;
              ::close(waiting[i].fd);
              waiting[i] = waiting.back();
              waiting.pop_back();
            }
          }
          for (const pollfd& p : waiting) {
            ++refused;
            ::close(p.fd);
          }
          (void)w;
        });
    } else {
      for (int c = 0; c < clients; ++c)
        flood.emplace_back([&, c] {
          std::mt19937 random(static_cast<unsigned>(c * 7919 + 1));
          for (long attempt = 0; flooding; ++attempt) {
            const int fd = quillmark::testing::ConnectFrom(s.ssh, quillmark::testing::AddressText(FloodAddress(c, attempt, spread)));
            if (fd < 0) continue;
            const std::string opening = quillmark::testing::KexOpening(kind, random);
            ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
            (ReadPackets(fd, 2) ? done : refused)++;
            ::close(fd);
          }
        });
    }
    std::this_thread::sleep_for(1s);
    const auto deviceStart = Clock::now();
    double device = -1;
    {
      auto ssh = quillmark::testing::OpenLink(Transport::Ssh, s.ssh, Options(s, (127u << 24) | (3u << 16) | 1u));
      if (ssh->Open() && ssh->ReadPast("Qty:", 20s)) device = std::chrono::duration<double>(Clock::now() - deviceStart).count();
    }
    std::this_thread::sleep_until(floodStart + std::chrono::seconds(seconds));
    flooding = false;
    typing.End();
    for (auto& f : flood) f.join();
    typing.Stop();
    const std::vector<double>& before = typing.Before();
    const std::vector<double>& during = typing.During();
    std::printf("flood\t%s, %d clients%s\t%ld answered, %ld turned away or unanswered\tpaced telnet p99 %.2f ms "
                "before, %.2f ms during (%.1fx), median %.2f ms\tSSH device in session in %.2f s\n",
                kind.c_str(), clients, spread ? " from ever new addresses" : " from one address each", done.load(),
                refused.load(), P99(before), P99(during), P99(before) > 0 ? P99(during) / P99(before) : 0,
                [&] {
                  auto v = during;
                  if (v.empty()) return 0.0;
                  std::sort(v.begin(), v.end());
                  return v[v.size() / 2];
                }(),
                device);
    std::fflush(stdout);
  }
  StopServer(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quillmark-bench-links QUILLMARK_BINARY [IDLE_N] [LOOP_N] [STORM_N] [SECONDS]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::string binary = argv[1];
  // quillmark-bench-links BINARY --flood KIND CLIENTS [spread] [SECONDS]: KIND
  // is an SSH key exchange (curve25519-sha256, diffie-hellman-group18-sha512)
  // or tls.
  if (argc > 4 && std::string(argv[2]) == "--flood") {
    const bool spread = argc > 5 && std::string(argv[5]) == "spread";
    Flood(binary, argv[3], std::atoi(argv[4]), spread, argc > 6 ? std::atoi(argv[6]) : 6);
    return 0;
  }
  const int idle = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int loop = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int storm = argc > 4 ? std::atoi(argv[4]) : 1000;
  const auto seconds = std::chrono::seconds(argc > 5 ? std::atoi(argv[5]) : 5);
  if (idle > 0) IdleMemory(binary, idle);
  if (loop > 0) Loop(binary, loop, seconds);
  const char* nice = std::getenv("LINKS_STORM_NICE");
  if (storm > 0) Storm(binary, storm, nice && *nice ? std::atoi(nice) : 19);
  return 0;
}
