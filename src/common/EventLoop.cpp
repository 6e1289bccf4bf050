#include "common/EventLoop.h"

namespace quillmark {

asio::io_context& EventLoop() {
  static asio::io_context loop(1);
  return loop;
}

}  // namespace quillmark
