/*
 * Counts an interval down by arming one asio wait per tick and re-arming until no ticks are left,
 * while a shared generation number voids waits from earlier arms.
 */
#include "common/Timer.h"

#include "common/EventLoop.h"

namespace quillmark {

Timer::Timer() : tmrTimer_(EventLoop()), generation_(std::make_shared<uint64_t>(0)) {}

Timer::~Timer() {
  ++*generation_;
  tmrTimer_.cancel();
}

void Timer::Intialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Timer");
  error_ = trace_.ErrorObject();
}

void Timer::StartTimer(int32_t interval) {
  switch (TimerType) {
    case 0: TickLength = interval; TicksLeft = 1; break;
    case 1: TickLength = 1000; TicksLeft = interval; break;
    // Three minutes become 6 ticks of 30000 ms, 180000 ms in all.
    case 2: TickLength = 30000; TicksLeft = interval * 2; break;
    default: break;
  }
  enabled_ = true;
  Arm();
}

void Timer::StopTimer() {
  enabled_ = false;
  TickLength = 0;
  ++*generation_;
  tmrTimer_.cancel();
}

void Timer::Arm() {
  // Cancelling cannot recall a completion already queued with success; the new number makes it
  // fail the comparison in the handler.
  ++*generation_;
  tmrTimer_.expires_after(std::chrono::milliseconds(TickLength > 0 ? TickLength : 0));
  std::weak_ptr<uint64_t> token = generation_;
  const uint64_t armed = *generation_;
  tmrTimer_.async_wait([this, token, armed](const asio::error_code& ec) {
    auto alive = token.lock();
    if (ec || !alive || *alive != armed) return;
    tmrTimer_Timer();
  });
}

void Timer::tmrTimer_Timer() {
  if (!enabled_) return;
  TicksLeft = TicksLeft - 1;
  if (TicksLeft == 0) {
    // Cleared before the callback, so that a StartTimer call made inside Timeout stays in force.
    enabled_ = false;
    if (Timeout) Timeout();
    return;
  }
  Arm();
}

}  // namespace quillmark
