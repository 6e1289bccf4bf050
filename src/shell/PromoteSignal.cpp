/*
 * Turns each SIGUSR1 into a call of requested_ on the event loop, through a signalfd that Wait
 * watches and rearms.
 */
#include "shell/PromoteSignal.h"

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
sigset_t PromoteSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

int OpenSignals() {
  const sigset_t set = PromoteSignalSet();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw Error(ErrorNumber::Unexpected, std::string("Cannot read SIGUSR1: ") + std::strerror(errno));
  return fd;
}
}  // namespace

void PromoteSignal::Block() {
  // New threads inherit this mask. One that left SIGUSR1 unblocked could take it by its default
  // action, which ends the process.
  const sigset_t set = PromoteSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

PromoteSignal::PromoteSignal(std::function<void(UpgradeWaiter)> requested)
    : requested_(std::move(requested)), signals_(EventLoop(), OpenSignals()) {
  Wait();
}

void PromoteSignal::Wait() {
  signals_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    // Destruction cancels the wait, and the handler then runs with the object gone: it must not
    // touch a member.
    if (ec) return;
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty. Only a queued signal carries a value,
    // hence the SI_QUEUE flag beside it.
    while (::read(signals_.native_handle(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      requested_({info.ssi_code == SI_QUEUE, static_cast<uint32_t>(info.ssi_int)});
    Wait();
  });
}

}  // namespace quillmark
