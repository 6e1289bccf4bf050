#pragma once
// TLS and SSH handshake steps cost milliseconds of crypto each. They take
// their turns on a few crypto threads of their own: a step runs there, on a
// link no other thread touches meanwhile, and what follows it runs on the
// event loop again, a few a turn, so the terminals in session wait for no
// handshake's crypto at all and a storm of new links delays them by a few
// sequels at most.

#include <functional>

namespace quillmark {

class HandshakeTurns {
 public:
  // Runs `step` on a crypto thread, then `after` on the event loop.
  static void Take(std::function<void()> step, std::function<void()> after);
  // Waits until no step is waiting or running (each is short); the steps'
  // `after` still follow on the event loop.
  static void Drain();
};

}  // namespace quillmark
