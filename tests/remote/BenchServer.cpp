/*
 * Runs a server process for a benchmark and measures it from outside. Start writes the settings,
 * forks the binary and polls its ports; Stop ends the process and removes its folder. FormHost
 * answers the server's frames on a thread of its own, while ClosedLoop drives one thread per
 * terminal and sets the finished exchanges against the CPU time read from /proc. The threads share
 * only atomics.
 */
#include "remote/BenchServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "remote/LinkClient.h"

namespace quillmark::testing {

using namespace std::chrono_literals;

// The port in `a` is left at zero, which makes the kernel choose a free one; getsockname then
// reads back which.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// 200 tries 50 ms apart make the 10 seconds. Each try is a real connection, closed at once, so the
// server sees it come and go.
bool WaitForListener(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectFrom(port, "127.0.0.1");
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The 6 skips "VmRSS:", and atol skips the blanks after it. The kernel gives the figure in kB;
  // without such a line the result is 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command's name, which may hold spaces: utime and
  // stime are the 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::atof(field.c_str());
  // From clock ticks to seconds: 250 ticks at 100 a second are 2.5.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

uint32_t TerminalAddress(int i) { return (127u << 24) | (1u << 16) | static_cast<uint32_t>(i + 1); }

BenchServer::BenchServer() {
  char templ[] = "/tmp/quillmark-bench-XXXXXX";
  dir_ = ::mkdtemp(templ);
}

bool BenchServer::Start(const std::string& binary, const std::string& settings, std::initializer_list<int> ready) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(dir_ + "/settings.toml") << settings;
  pid_ = ::fork();
  // In the child. If execl returns, it has failed, and _exit leaves without running the parent's
  // exit handlers in this copy; the parent then sees ports that never listen.
  if (pid_ == 0) {
    ::setenv("QUILLMARK_SETTINGS", (dir_ + "/settings.toml").c_str(), 1);
    ::setenv("QUILLMARK_TRACE", (dir_ + "/trace.log").c_str(), 1);
    ::setenv("QUILLMARK_TRACE_LEVEL", "1", 1);
    ::setenv("QUILLMARK_INTERFACE_ADDRESS", "127.0.0.1", 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (const int port : ready)
    if (!WaitForListener(port)) return false;
  return true;
}

// May be called twice, as the destructor calls it again: the pid and the folder name are reset
// once dealt with. The process is reaped before its folder goes, as its trace is written there.
void BenchServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
    }
    dir_.clear();
  }
}

FormHost::FormHost(int port) : fd_(ConnectFrom(port, "127.0.0.1", "127.0.0.1", 20s)) {
  thread_ = std::thread([this] { Run(); });
}

FormHost::~FormHost() {
  // The flag comes first, then the shutdown wakes a waiting poll. The socket is closed only after
  // the join, so Run never uses a closed descriptor.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

void FormHost::Run() {
  std::string buffer, out;
  char chunk[65536];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    // A read may end inside a frame; the rest stays in `buffer` until its two end bytes arrive.
    while ((end = buffer.find("\xFF\xEF")) != std::string::npos) {
      const std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      size_t digits = 0;
      while (digits < frame.size() && std::isdigit(static_cast<unsigned char>(frame[digits]))) ++digits;
      // A frame is a session number and a letter: "12I" is answered with "12", the form and the
      // end bytes. Frames with no letter, or for session 0, get no answer.
      if (digits == frame.size() || frame.substr(0, digits) == "0") continue;
      const char kind = frame[digits];
      if (kind == 'I') ++started_;
      if (kind == 'I' || kind == 'R') out += frame.substr(0, digits) + std::string(kBenchForm) + "\xFF\xEF";
    }
    if (!out.empty()) {
      ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      out.clear();
    }
  }
}

LoopFigures ClosedLoop(pid_t server, int n, std::chrono::seconds warm, std::chrono::seconds length,
                       const std::function<Exchange(int)>& open) {
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> exchanges{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      const Exchange exchange = open(i);
      if (!exchange) return (void)++lost;
      while (!stop) {
        // Read once before the exchange, so one begun during warm-up is not counted even if it
        // ends in the measured time.
        const bool counted = measuring;
        if (!exchange(counted)) return (void)++lost;
        if (counted) ++exchanges;
      }
    });
  std::this_thread::sleep_for(warm);
  const double cpuBefore = CpuSeconds(server);
  measuring = true;
  std::this_thread::sleep_for(length);
  measuring = false;
  const double cpu = CpuSeconds(server) - cpuBefore;
  // Taken before the threads are told to stop, so exchanges that finish while they wind down stay
  // out of the figure.
  const long done = exchanges;
  stop = true;
  for (auto& th : threads) th.join();
  LoopFigures figures;
  figures.perSecond = double(done) / double(length.count());
  figures.lost = lost;
  // For example, 2 CPU seconds over 10,000 exchanges give 200 microseconds each. With none done
  // the figure stays 0.
  if (done > 0) figures.cpuMicroseconds = 1e6 * cpu / double(done);
  return figures;
}

}  // namespace quillmark::testing
