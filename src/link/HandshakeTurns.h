#pragma once
// TLS and SSH handshake steps cost milliseconds of crypto each. They wait
// their turn here, a few per turn of the event loop, so that a storm of new
// links delays the terminals already in session by a few steps at most, not
// by the whole storm. TLS takes its turns on a few crypto threads of their
// own: a step runs there, on a link no other thread touches meanwhile, and
// what follows it runs on the event loop again, so the terminals in session
// wait for no handshake's crypto at all. SSH takes them on the event loop.

#include <cstddef>
#include <functional>

namespace quillmark {

class HandshakeTurns {
 public:
  static constexpr size_t kStepsPerTurn = 2;

  // Runs `step` on a crypto thread, then `after` on the event loop.
  static void Take(std::function<void()> step, std::function<void()> after);
  // Runs `step` and then `after` on the event loop, kStepsPerTurn a turn:
  // for a library that must stay on one thread.
  static void TakeHere(std::function<void()> step, std::function<void()> after);
  // Waits until no step is waiting or running (each is short); the steps'
  // `after` still follow on the event loop.
  static void Drain();
};

}  // namespace quillmark
