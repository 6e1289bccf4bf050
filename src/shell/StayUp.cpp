#include "shell/StayUp.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <cstdlib>
#include <vector>

#include "admin/Console.h"
#include "common/EventLoop.h"
#include "common/InterfaceAddress.h"
#include "common/Snapshot.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"
#include "net/Terminals.h"
#include "common/Timer.h"
#include "common/InterfaceAddress.h"
#include "link/ListenerPair.h"
#include "web/WebPort.h"
#include "shell/OpenFileLimit.h"
#include "shell/Replication.h"
#include "shell/UpgradeChannel.h"
#include "shell/UpgradeCommand.h"
#include "shell/Takeover.h"
#include "terminal/Terminal.h"

namespace quillmark {

StayUp::StayUp(ProcessTrace& processTrace, SettingsStore& settings)
    : processTrace_(processTrace), settings_(settings) {
  trace_ = processTrace_.CreateObjectTrace("Quillmark", "StayUp");
  error_ = trace_.ErrorObject();
}

// Defined here because the header only declares Server, Console and Timer, and unique_ptr needs
// the whole type to delete one.
StayUp::~StayUp() = default;

void StayUp::Form_Load() {
  RaiseOpenFileLimit(trace_);
  if (std::unique_ptr<Takeover> takeover = Takeover::FromEnvironment()) return TakeOver(*takeover);
  Trap(error_, "Form_Load", Code::k100, Pass::Off, [&] {
    server_ = std::make_unique<quillmark::Server>(settings_);
    server_->Initialize(&processTrace_);
    const ReplicationSettings pair = ReplicationSettings::Read(settings_);
    UseSharedAddress(pair.sharedAddress);
    replication_ = std::make_unique<Replication>(trace_, pair, *server_);
    if (replication_->IsStandby()) return StartStandby();
    server_->Listen();
    StartConsole();
    ListenForWebTerminals();
    StartSweep();
    replication_->Start();
  });
  Ignore([&] { listenerFailed_ = !server_ || server_->ListenerFailed(); });
  // Without every listener wanted the service is not ready: systemd's
  // start times out and the unit fails, as it should.
  notify_.Start([this] { return StatusLine(); });
  if (!listenerFailed_)
    notify_.Ready();
  else
    notify_.Status("The listeners could not be opened; see the trace");
}

void StayUp::ListenForWebTerminals(std::array<int, 2> handed) {
  // A handed-over port the settings no longer want is closed.
  const auto closeHanded = [&] {
    for (const int fd : handed)
      if (fd >= 0) ::close(fd);
  };
  if (!server_ || !server_->HasBase() || server_->Config().WebPort == 0) return closeHanded();
  const bool opened = Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    // Its lines are on the server's channel, beside the other terminal ports'.
    auto web = std::make_unique<WebPort>(processTrace_.CreateObjectTrace("Quillmark", "Server"), server_->Config(),
                                         server_->Sessions());
    web->Listen(GetLocalIP(), handed);
    web_ = std::move(web);
    return true;
  });
  if (!opened) closeHanded();
}

void StayUp::StartConsole() {
  console_ = std::make_unique<Console>();
  console_->Initialize(&processTrace_, trace_, *server_);
  ShowReplication();
  console_->Listen();
}

void StayUp::ShowReplication() {
  // Read at each answer: a live upgrade's successor and a promotion make
  // the replication anew.
  console_->Replication([this] { return replication_ ? replication_->State() : ReplicationState{}; });
}

void StayUp::StartStandby() {
  // No listener, no sweep: the sessions end as the active ends them.
  server_->PrepareStandby();
  // Its console shows (and /healthz answers, for the cluster manager's
  // check) but never acts.
  Trap(error_, "Form_Load", Code::k100, Pass::Off, [&] {
    StartConsole();
    console_->ReadOnly(true);
  });
  replication_->Start();
}

void StayUp::Promote(UpgradeWaiter waiter) {
  const pid_t self = ::getpid();
  if (!replication_ || !replication_->IsStandby() || !server_) {
    trace_.WriteTrace(1, "Promote", "A promotion was asked for: this server is not a standby.");
    return TellUpgradeOutcome(self, waiter, UpgradeOutcome::Failed("it is not a standby"));
  }
  // Nothing changes unless every listener can open: a standby whose active
  // still holds the ports goes on as the standby.
  if (const std::string taken = server_->PortTaken(); !taken.empty()) {
    trace_.WriteTrace(1, "Promote", "A promotion was asked for: ", taken, ". This server stays a standby.");
    return TellUpgradeOutcome(self, waiter, UpgradeOutcome::Failed("its listeners cannot open: " + taken));
  }
  const Replication::Promotion promotion = replication_->Promote();
  server_->ListenAsPromoted();
  ListenForWebTerminals();
  // Every session it holds is offline: each waits out the grace for its
  // terminal, then ends as a dropped one does.
  Sessions& sessions = server_->Sessions();
  std::unordered_set<int32_t> held;
  sessions.Registry().ForEach([&](Terminal& session) { held.insert(session.ID()); });
  sessions.Hold(std::move(held));
  const int32_t grace = ReplicationSettings::Read(settings_).graceSeconds;
  grace_ = std::make_unique<asio::steady_timer>(EventLoop(), std::chrono::seconds(std::max(grace, 0)));
  grace_->async_wait([this](const asio::error_code& ec) {
    if (ec || !server_) return;
    const size_t ended = server_->Sessions().EndHeld();
    trace_.WriteTrace(1, "Promote", "The failover's grace has ended: ", ended, " sessions were not taken back.");
  });
  trace_.WriteTrace(1, "Promote", "Promoted: ", promotion.sessions, " sessions held, last change from the active ",
                    promotion.lagMs, " ms before it was lost.");
  Trap(error_, "Promote", Code::k100, Pass::Off, [&] {
    if (console_)
      console_->ReadOnly(false);
    else
      StartConsole();
  });
  StartSweep();
  if (server_->ListenerFailed()) {
    notify_.Status("The listeners could not be opened; see the trace");
    return TellUpgradeOutcome(self, waiter, UpgradeOutcome::Failed("its listeners could not be opened (see its trace)"));
  }
  notify_.Status(StatusLine());
  TellUpgradeOutcome(self, waiter, UpgradeOutcome::TakenOver(self));
}

void StayUp::StartSweep() {
  // Without the host side (the telnet listener failed, and said so) there
  // are no sessions to sweep.
  if (!server_->HasBase()) return;
  const int32_t timeout = server_->Base().Config().SessionInactivityTimeout;
  // A timeout of 0 or less turns the sweep off: no timer is made, and QueryUnload copes with its
  // absence.
  if (timeout <= 0) return;
  mobjTimer = std::make_unique<Timer>();
  mobjTimer->Intialize(&processTrace_, trace_);
  mobjTimer->Timeout = [this] { mobjTimer_Timeout(); };
  mobjTimer->TimerType = 1;
  mobjTimer->StartTimer(2);
}

void StayUp::TakeOver(Takeover& takeover) {
  HandOverCount counts;
  try {
    server_ = std::make_unique<quillmark::Server>(settings_);
    server_->Initialize(&processTrace_);
    UseSharedAddress(ReplicationSettings::Read(settings_).sharedAddress);
    SnapshotReader in = takeover.Receive();
    counts = server_->Resume(in);
    console_ = std::make_unique<Console>();
    console_->Initialize(&processTrace_, trace_, *server_);
    ShowReplication();
    console_->Listen(in.Descriptor());
    ListenForWebTerminals(ListenerPair::Handed(in));
    if (!in.AtEnd()) throw Error(ErrorNumber::Unexpected, "The snapshot holds more than this program reads");
    for (const int fd : in.Untaken()) ::close(fd);
    StartSweep();
    // The standby's link is not handed over: it connects again and takes
    // the whole state from this server.
    replication_ = std::make_unique<Replication>(trace_, ReplicationSettings::Read(settings_), *server_);
    if (!replication_->IsStandby()) replication_->Start();
  } catch (const std::exception& e) {
    error_.Capture(Error(ErrorNumber::Unexpected, "The takeover from PID " + std::to_string(takeover.Predecessor()) +
                                                      " is refused: " + e.what()));
    error_.Report(false, 1, static_cast<int>(ErrorNumber::Unexpected), "Upgrade");
    takeover.Refuse(e.what());
    processTrace_.FlushAtExit();
    // Every descriptor here is still the predecessor's: none may be shut.
    std::_Exit(1);
  }
  notify_.Start([this] { return StatusLine(); });
  notify_.ReadyAsSuccessor();
  takeover.Ready();
  trace_.WriteTrace(1, "Upgrade", "Upgraded from PID ", takeover.Predecessor(), ": ", counts.sessions,
                    " sessions, ", counts.terminalLinks, " terminal links, ", counts.hostLinks,
                    " host links taken over in ", takeover.Paused().count(), " ms.");
}

void StayUp::AllowUpgrade(std::vector<std::string> arguments, std::function<void()> succeeded) {
  // Only stores the upgrade; nothing runs until StartUpgrade. The callback captures this, and
  // QueryUnload drops the upgrade before the objects SaveAll uses.
  upgrade_ = std::make_unique<quillmark::Upgrade>(
      processTrace_, std::move(arguments), [this](SnapshotWriter& out) { return SaveAll(out); },
      std::move(succeeded));
}

void StayUp::StartUpgrade(UpgradeWaiter waiter) {
  // A standby's successor would start as an active: it is started again
  // instead, and takes the whole state from its active.
  if (replication_ && replication_->IsStandby()) {
    trace_.WriteTrace(1, "Upgrade", "A standby is not upgraded live: start it again to upgrade it.");
    return TellUpgradeOutcome(::getpid(), waiter, UpgradeOutcome::Failed("a standby is not upgraded live"));
  }
  if (upgrade_) upgrade_->Start(waiter);
}

void StayUp::Reload() {
  Trap(error_, "Reload", Code::Own, Pass::Off, [&] {
    if (!server_) return;
    server_->Reload();
    if (!mobjTimer) StartSweep();
  });
}

HandOverCount StayUp::SaveAll(SnapshotWriter& out) {
  if (!server_) throw Error::AbsentObject();
  const HandOverCount counts = server_->Save(out);
  out.Descriptor(console_ ? console_->ListenerDescriptor() : -1);
  if (web_)
    web_->Save(out);
  else
    ListenerPair().Save(out);
  return counts;
}

std::string StayUp::StatusLine() {
  // This text stands when there is no server or when a call below throws, as the line is replaced
  // only once both figures are known.
  std::string line = "Sessions: 0, hosts: 0";
  Ignore([&] {
    if (!server_) return;
    quillmark::Base& base = server_->Base();
    line = "Sessions: " + std::to_string(base.Terminals().Count()) + ", hosts: " + std::to_string(base.HostCount());
  });
  return line;
}

bool IdleTooLong(std::chrono::steady_clock::time_point lastTouched, int32_t timeoutMinutes,
                 std::chrono::steady_clock::time_point now) {
  // In milliseconds of 64 bits, any timeout in minutes fits; nanoseconds
  // would overflow for an operator's "never".
  using Ms = std::chrono::duration<int64_t, std::milli>;
  const Ms idle = std::chrono::duration_cast<Ms>(now - lastTouched);
  // The comparison is strict: with a timeout of 10 minutes the bound is 600,000 ms, so a session
  // idle for exactly 600,000 ms stays and one idle for 600,001 ms is too long.
  return idle > Ms(int64_t{timeoutMinutes} * 60 * 1000);
}

void StayUp::mobjTimer_Timeout() {
  quillmark::Base& base = server_->Base();
  const int32_t timeout = base.Config().SessionInactivityTimeout;
  const auto now = std::chrono::steady_clock::now();
  // A reload may have turned the timeout off: no session is idle then.
  if (timeout > 0)
    server_->Sessions().SweepIdle([&](auto lastTouched) { return IdleTooLong(lastTouched, timeout, now); });
  mobjTimer->StartTimer(2);
}

void StayUp::QueryUnload() {
  Ignore([&] { upgrade_.reset(); });
  Ignore([&] { grace_.reset(); });
  Ignore([&] { replication_.reset(); });
  Ignore([&] { notify_.Stopping(); });
  Ignore([&] {
    if (mobjTimer) {
      mobjTimer->StopTimer();
      mobjTimer.reset();
    }
  });
  Ignore([&] {
    if (console_) console_->Terminate();
    console_.reset();
  });
  Ignore([&] {
    if (web_) web_->Terminate();
    web_.reset();
  });
  Ignore([&] {
    if (server_) server_->Terminate();
    server_.reset();
  });
  // The shutdown's close of the monitor is never refused.
  Ignore([&] { instances_.QueryUnload(false); });
}

}  // namespace quillmark
