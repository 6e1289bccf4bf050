#pragma once
// The process spine: start-up in order, the inactivity sweep, and the
// shutdown steps when the close request arrives.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "common/Asio.h"
#include "common/Trace.h"
#include "shell/InstanceCounters.h"
#include "shell/ServiceNotify.h"
#include "shell/Upgrade.h"

namespace quillmark {

class Console;
class Replication;
class Server;
class SettingsStore;
class Takeover;
class Timer;
class WebPort;

// Whether a session last touched at `lastTouched` has been idle for more
// than the timeout at `now`.
bool IdleTooLong(std::chrono::steady_clock::time_point lastTouched, int32_t timeoutMinutes,
                 std::chrono::steady_clock::time_point now);

class StayUp {
 public:
  StayUp(ProcessTrace& processTrace, SettingsStore& settings);
  ~StayUp();

  // Starts everything; failures are reported and the process keeps running
  // with whatever started.
  void Form_Load();
  // The close request: runs the shutdown steps in order, ignoring failures.
  void QueryUnload();
  // SIGUSR2: a live upgrade to the program at this one's path, started with
  // `arguments`; `succeeded` ends this process once the successor serves.
  void AllowUpgrade(std::vector<std::string> arguments, std::function<void()> succeeded);
  // `waiter` hears the outcome.
  void StartUpgrade(UpgradeWaiter waiter = {});
  // SIGHUP, after the trace is open again: the settings read again
  // (Server::Reload); a new inactivity timeout applies from the next sweep.
  void Reload();
  // SIGUSR1: a standby becomes the active; `waiter` hears the outcome.
  void Promote(UpgradeWaiter waiter = {});

  quillmark::Server* Server() { return server_.get(); }
  // 1 when a telnet or host listener could not be opened at start-up, else 0.
  int ExitStatus() const { return listenerFailed_ ? 1 : 0; }
  // The instance monitor, for code that reports its objects to it.
  InstanceCounters& Instances() { return instances_; }

 private:
  void StartSweep();
  // The web terminal's port, when WebPort is set; a failure is an error line.
  void ListenForWebTerminals(std::array<int, 2> handed = {-1, -1});
  // Started with StandbyOf: the sessions follow the active's, nothing listens.
  void StartStandby();
  // The console shows the pair's state as the replication has it.
  void ShowReplication();
  void StartConsole();
  // The successor's start: the predecessor's state in place of listening.
  // Any failure refuses the snapshot and ends this process at once,
  // touching no descriptor the predecessor still serves.
  void TakeOver(Takeover& takeover);
  HandOverCount SaveAll(SnapshotWriter& out);
  void mobjTimer_Timeout();
  std::string StatusLine();

  ProcessTrace& processTrace_;
  SettingsStore& settings_;
  ObjectTrace trace_;
  ErrorObject error_;
  std::unique_ptr<quillmark::Server> server_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<WebPort> web_;
  std::unique_ptr<Timer> mobjTimer;
  InstanceCounters instances_;
  ServiceNotify notify_;
  std::unique_ptr<quillmark::Upgrade> upgrade_;
  std::unique_ptr<Replication> replication_;
  std::unique_ptr<asio::steady_timer> grace_;
  bool listenerFailed_ = false;
};

}  // namespace quillmark
