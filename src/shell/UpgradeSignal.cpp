/*
 * Turns a blocked signal into calls of a handler on the event loop. Block keeps the signal
 * pending, the constructor opens a signalfd for it, and Wait passes on what can be read and arms
 * itself again.
 */
#include "shell/UpgradeSignal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/Error.h"
#include "common/EventLoop.h"

namespace quillmark {

namespace {
sigset_t SignalSet(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

int OpenSignals(int signal) {
  const sigset_t set = SignalSet(signal);
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0)
    throw Error(ErrorNumber::Unexpected,
                std::string("Cannot read ") + (signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2") + ": " + std::strerror(errno));
  return fd;
}
}  // namespace

void UpgradeSignal::Block(int signal) {
  // Changes the calling thread's mask, which threads started later inherit.
  const sigset_t set = SignalSet(signal);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

UpgradeSignal::UpgradeSignal(int signal, std::function<void(UpgradeWaiter)> requested)
    : requested_(std::move(requested)), signals_(EventLoop(), OpenSignals(signal)) {
  Wait();
}

void UpgradeSignal::Wait() {
  signals_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    // Returns before touching a member: destroying `signals_` cancels the wait with an error.
    if (ec) return;
    signalfd_siginfo info;
    // Reads until nothing is left, which the non-blocking signalfd reports as an error. A plain
    // kill lacks SI_QUEUE, so its waiter is unnamed.
    while (::read(signals_.native_handle(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      requested_({info.ssi_code == SI_QUEUE, static_cast<uint32_t>(info.ssi_int)});
    Wait();
  });
}

}  // namespace quillmark
