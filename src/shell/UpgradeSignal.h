#pragma once
// A request signal as the server takes it (SIGUSR2: a live upgrade; SIGUSR1:
// a standby's promotion): read from a signalfd on the event loop, so that
// each request brings the token of the `quillmark --upgrade` or `--promote`
// that waits for its outcome (none from a plain kill).

#include <functional>

#include "common/Asio.h"
#include <boost/asio/posix/stream_descriptor.hpp>
#include "shell/UpgradeCommand.h"

namespace quillmark {

class UpgradeSignal {
 public:
  // Before any thread starts: from then on `signal` reaches this process
  // only through an UpgradeSignal (a spawned successor starts without it).
  static void Block(int signal);

  // Fails with an Error when the signalfd cannot be made.
  UpgradeSignal(int signal, std::function<void(UpgradeWaiter)> requested);

 private:
  void Wait();

  std::function<void(UpgradeWaiter)> requested_;
  asio::posix::stream_descriptor signals_;
};

}  // namespace quillmark
