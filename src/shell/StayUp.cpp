#include "shell/StayUp.h"

#include <chrono>
#include <vector>

#include "admin/Console.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Terminals.h"
#include "common/Timer.h"
#include "terminal/Terminal.h"

namespace quillmark {

StayUp::StayUp(ProcessTrace& processTrace, SettingsStore& settings)
    : processTrace_(processTrace), settings_(settings) {
  trace_ = processTrace_.CreateObjectTrace("Quillmark", "StayUp");
  error_ = trace_.ErrorObject();
}

StayUp::~StayUp() = default;

void StayUp::Form_Load() {
  Trap(error_, "Form_Load", Code::k100, Pass::Off, [&] {
    server_ = std::make_unique<quillmark::Server>(settings_);
    server_->Initialize(&processTrace_);
    server_->Listen();
    console_ = std::make_unique<Console>();
    console_->Initialize(&processTrace_, trace_, *server_);
    console_->Listen();
    const int32_t timeout = server_->Base().Config().SessionInactivityTimeout;
    if (timeout <= 0) return;
    mobjTimer = std::make_unique<Timer>();
    mobjTimer->Intialize(&processTrace_, trace_);
    mobjTimer->Timeout = [this] { mobjTimer_Timeout(); };
    mobjTimer->TimerType = 1;
    mobjTimer->StartTimer(2);
  });
}

void StayUp::mobjTimer_Timeout() {
  quillmark::Base& base = server_->Base();
  const auto timeout = std::chrono::minutes(base.Config().SessionInactivityTimeout);
  const auto now = std::chrono::system_clock::now();
  base.Terminals().ForEach([&](Terminal& session) {
    const auto limit = session.LastTouched + timeout;
    if (!base.Config().IsPersistent(session.ID()) && limit < now) server_->RemoveSession(session.ID());
  });
  mobjTimer->StartTimer(2);
}

void StayUp::QueryUnload() {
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
    if (server_) server_->Terminate();
    server_.reset();
  });
  // The shutdown's close of the monitor is never refused.
  Ignore([&] { instances_.QueryUnload(false); });
}

}  // namespace quillmark
