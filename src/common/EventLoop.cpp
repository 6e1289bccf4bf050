#include "common/EventLoop.h"

#include "common/Trap.h"

namespace quillmark {

asio::io_context& EventLoop() {
  static asio::io_context loop(1);
  return loop;
}

namespace {

constexpr std::string_view kSource = "EventLoop";

// Runs `turn` again after each exception that escapes it; asio lets a run
// that was left by an exception be entered again as it stands.
template <class Turn>
void Guarded(ErrorObject& error, Turn&& turn) {
  for (;;) {
    try {
      turn();
      return;
    } catch (const std::exception& e) {
      error.Capture(AsError(e));
    } catch (...) {
      error.Capture(Error(ErrorNumber::Unexpected, "An exception of unknown type left a handler"));
    }
    Ignore([&] { error.Report(false, 1, 100, kSource); });
  }
}

}  // namespace

void RunEventLoop(asio::io_context& loop, ErrorObject& error) {
  Guarded(error, [&] { loop.run(); });
}

void RunEventLoopFor(asio::io_context& loop, ErrorObject& error, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Guarded(error, [&] { loop.run_until(end); });
}

void PollEventLoop(asio::io_context& loop, ErrorObject& error) {
  Guarded(error, [&] { loop.poll(); });
}

}  // namespace quillmark
