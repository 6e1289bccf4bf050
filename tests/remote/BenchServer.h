#pragma once
// What the benchmarks in bench/ share: a server of their own in a fresh
// folder, the host that answers every screen with the same form, the
// server's memory and CPU time, and the closed loop that counts exchanges.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quillmark::testing {

// The form every new session and every reply is answered with.
inline constexpr std::string_view kBenchForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";

// A loopback port nobody listens on right now.
int FreeLoopbackPort();
// Until 127.0.0.1:`port` accepts a connection (10 s at most).
bool WaitForListener(int port);
// The process's resident memory, and the CPU time it has used (user and system).
long ResidentKib(pid_t pid);
double CpuSeconds(pid_t pid);
// Terminal `i`'s own address, 127.1.x.y.
uint32_t TerminalAddress(int i);

// The real quillmark in a folder of its own, the trace at level 1 there.
class BenchServer {
 public:
  // `settings` is the settings file's text; `Folder()` is known before it
  // is written, for the files it names.
  BenchServer();
  ~BenchServer() { Stop(); }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
  const std::string& Folder() const { return dir_; }
  // Starts it and waits until every port of `ready` listens.
  bool Start(const std::string& binary, const std::string& settings, std::initializer_list<int> ready);
  void Stop();
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// The host: every new session and every reply gets kBenchForm.
class FormHost {
 public:
  explicit FormHost(int port);
  ~FormHost();
  FormHost(const FormHost&) = delete;
  FormHost& operator=(const FormHost&) = delete;
  // Sessions the server has told it of.
  long Started() const { return started_; }

 private:
  void Run();
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<long> started_{0};
  std::thread thread_;
};

// `n` terminals, one a thread, each in a loop of exchanges as fast as it
// goes: `open(i)` opens terminal i and gives its exchange (empty when it
// did not open), which is told whether it is being measured and returns
// false when the link has failed. After `warm`, the exchanges of `length`
// are counted, and the server's CPU time over them.
struct LoopFigures {
  double perSecond = 0;
  // The server's CPU time per exchange.
  double cpuMicroseconds = 0;
  // Terminals that did not open, or whose link failed before the end.
  int lost = 0;
};
using Exchange = std::function<bool(bool measuring)>;
LoopFigures ClosedLoop(pid_t server, int n, std::chrono::seconds warm, std::chrono::seconds length,
                       const std::function<Exchange(int)>& open);

}  // namespace quillmark::testing
