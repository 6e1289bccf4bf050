#pragma once
// Runs the event loop in short slices until a condition holds or the time
// is up: tests of objects on the loop wait for what they expect this way.

#include <chrono>

#include "common/EventLoop.h"

namespace quillmark::testing {

template <class Pred>
bool RunUntil(Pred pred, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + limit;
  EventLoop().restart();
  while (!pred() && std::chrono::steady_clock::now() < end) {
    EventLoop().run_for(10ms);
    EventLoop().restart();
  }
  return pred();
}

}  // namespace quillmark::testing
