#pragma once
// The one event loop of the process: every socket, timer and signal handler
// runs on it, one at a time.

#include <chrono>

#include "common/Asio.h"
#include <memory>

namespace quillmark {

class ErrorObject;

asio::io_context& EventLoop();

// Runs `loop` until it is stopped or has no more work. An exception that
// escapes a handler (a handler outside any trap) is written as an error line
// and the loop goes on: one fault never ends the process and every session.
void RunEventLoop(asio::io_context& loop, ErrorObject& error);
// The same for at most `limit`, and for the handlers ready now.
void RunEventLoopFor(asio::io_context& loop, ErrorObject& error, std::chrono::milliseconds limit);
void PollEventLoop(asio::io_context& loop, ErrorObject& error);

// Destroys an object taken out of its table after the current handler has
// returned, so that nothing is freed while its own code is on the stack.
template <class T>
void ReleaseLater(std::unique_ptr<T> object) {
  if (!object) return;
  std::shared_ptr<T> owner(std::move(object));
  asio::post(EventLoop(), [owner] {});
}

}  // namespace quillmark
