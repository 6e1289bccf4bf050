#pragma once
// The one event loop of the process: every socket, timer and signal handler
// runs on it, one at a time.

#include "common/Asio.h"
#include <memory>

namespace quillmark {

asio::io_context& EventLoop();

// Destroys an object taken out of its table after the current handler has
// returned, so that nothing is freed while its own code is on the stack.
template <class T>
void ReleaseLater(std::unique_ptr<T> object) {
  if (!object) return;
  std::shared_ptr<T> owner(std::move(object));
  asio::post(EventLoop(), [owner] {});
}

}  // namespace quillmark
