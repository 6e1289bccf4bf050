#pragma once
// The one event loop of the process: every socket, timer and signal handler
// runs on it, one at a time.

#include <asio/io_context.hpp>

namespace quillmark {

asio::io_context& EventLoop();

}  // namespace quillmark
