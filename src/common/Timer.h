#pragma once
// A countdown on the event loop: StartTimer(n) raises Timeout once, after n
// units of TimerType (0 milliseconds, 1 seconds, 2 minutes counted in
// half-minute ticks).

#include "common/Asio.h"
#include <cstdint>
#include <functional>
#include <memory>

#include "common/Trace.h"

namespace quillmark {

class Timer {
 public:
  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Intialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace);
  void StartTimer(int32_t interval);
  void StopTimer();
  bool Enabled() const { return enabled_; }
  int32_t TickLengthMs() const { return TickLength; }
  int32_t TicksRemaining() const { return TicksLeft; }

  int32_t TimerType = 0;
  std::function<void()> Timeout;

 private:
  void Arm();
  void tmrTimer_Timer();

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  asio::steady_timer tmrTimer_;
  int32_t TickLength = 0;
  int32_t TicksLeft = 0;
  bool enabled_ = false;
  // Completions that arrive after Stop or destruction see a stale generation
  // or a dead token and touch nothing.
  std::shared_ptr<uint64_t> generation_;
};

}  // namespace quillmark
