#pragma once
// SIGUSR1 as the server takes it: a request to promote a standby, read from
// a signalfd on the event loop so that it brings the token of the
// `quillmark --promote` that waits for the outcome.

#include <functional>

#include "common/Asio.h"
#include <boost/asio/posix/stream_descriptor.hpp>
#include "shell/UpgradeCommand.h"

namespace quillmark {

class PromoteSignal {
 public:
  // Before any thread starts.
  static void Block();

  // Fails with an Error when the signalfd cannot be made.
  explicit PromoteSignal(std::function<void(UpgradeWaiter)> requested);

 private:
  void Wait();

  std::function<void(UpgradeWaiter)> requested_;
  asio::posix::stream_descriptor signals_;
};

}  // namespace quillmark
