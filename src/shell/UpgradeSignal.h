#pragma once
// SIGUSR2 as the server takes it: read from a signalfd on the event loop,
// so that each request brings the token of the `quillmark --upgrade` that
// waits for its outcome (none from a plain kill).

#include <functional>

#include "common/Asio.h"
#include <boost/asio/posix/stream_descriptor.hpp>
#include "shell/UpgradeCommand.h"

namespace quillmark {

class UpgradeSignal {
 public:
  // Before any thread starts: from then on SIGUSR2 reaches this process
  // only through an UpgradeSignal (a spawned successor starts without it).
  static void Block();

  // Fails with an Error when the signalfd cannot be made.
  explicit UpgradeSignal(std::function<void(UpgradeWaiter)> requested);

 private:
  void Wait();

  std::function<void(UpgradeWaiter)> requested_;
  asio::posix::stream_descriptor signals_;
};

}  // namespace quillmark
