#pragma once
// TLS and SSH handshake steps cost milliseconds of crypto each. They wait
// their turn here, a few per turn of the event loop, so that a storm of new
// links delays the terminals already in session by a few steps at most, not
// by the whole storm.

#include <cstddef>
#include <deque>
#include <functional>

#include "common/EventLoop.h"

namespace quillmark {

class HandshakeTurns {
 public:
  static constexpr size_t kStepsPerTurn = 2;

  static void Enqueue(std::function<void()> step) {
    Waiting().push_back(std::move(step));
    Schedule();
  }

 private:
  static std::deque<std::function<void()>>& Waiting() {
    static std::deque<std::function<void()>> waiting;
    return waiting;
  }
  static bool& Posted() {
    static bool posted = false;
    return posted;
  }
  static void Schedule() {
    if (Posted() || Waiting().empty()) return;
    Posted() = true;
    asio::post(EventLoop(), [] {
      Posted() = false;
      for (size_t i = 0; i < kStepsPerTurn && !Waiting().empty(); ++i) {
        std::function<void()> step = std::move(Waiting().front());
        Waiting().pop_front();
        step();
      }
      // Behind whatever became ready meanwhile.
      Schedule();
    });
  }
};

}  // namespace quillmark
