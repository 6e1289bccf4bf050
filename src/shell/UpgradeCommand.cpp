/*
 * Both sides of the `--upgrade` conversation, which meet at a socket address built from the
 * server's PID. RunUpgradeCommand checks the process, binds that address, sends SIGUSR2 and waits;
 * the server reports with TellUpgradeOutcome. Binding has to come before the signal, or a quick
 * outcome would find nobody listening.
 */
#include "shell/UpgradeCommand.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

namespace quillmark {

namespace {

// An abstract name is compared over its full length, so the length must end with the last digit:
// for PID 1234 it is 2 + 1 + 22 = 25. Both sides use this function and so agree.
socklen_t OutcomeAddress(pid_t server, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string name = "quillmark-upgrade-" + std::to_string(server);
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A process that has gone leaves the name empty, which fails the test. The check matters because
// SIGUSR2 ends a process that has no handler for it.
bool IsServer(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.rfind("quillmark", 0) == 0;
}

}  // namespace

void TellUpgradeOutcome(pid_t server, std::string_view outcome) {
  // Non-blocking, so a listener with a full queue cannot hold up the server.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un address;
  const socklen_t length = OutcomeAddress(server, address);
  (void)::sendto(fd, outcome.data(), outcome.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  ::close(fd);
}

int RunUpgradeCommand(std::string_view pidText, std::ostream& out, std::ostream& err) {
  int pid = 0;
  const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  // The whole text must be a number: "12x" stops early and an overflow sets `ec`. Zero and
  // negative values are refused because kill would take them as process groups.
  if (ec != std::errc() || end != pidText.data() + pidText.size() || pid <= 0) {
    err << "quillmark: --upgrade needs the PID of the running server, not '" << pidText << "'\n";
    return 2;
  }
  // Only ESRCH means that there is no such process; a refusal for lack of permission still proves
  // it exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    err << "quillmark: there is no process " << pid << "\n";
    return 1;
  }
  if (!IsServer(pid)) {
    err << "quillmark: process " << pid << " is not a quillmark server\n";
    return 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  const socklen_t length = OutcomeAddress(pid, address);
  // A second command waiting for the same server fails here, as the address is already bound. The
  // name vanishes with the socket, so there is no file to remove.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    err << "quillmark: cannot wait for the outcome (is another upgrade of " << pid
        << " being waited for?): " << std::strerror(errno) << "\n";
    if (fd >= 0) ::close(fd);
    return 1;
  }
  if (::kill(pid, SIGUSR2) != 0) {
    err << "quillmark: cannot signal process " << pid << ": " << std::strerror(errno) << "\n";
    ::close(fd);
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kUpgradeCommandWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop notice a server that ended without a word, long
    // before the deadline.
    if (::poll(&ready, 1, 200) > 0) {
      char text[1024];
      const ssize_t n = ::recv(fd, text, sizeof text, 0);
      if (n <= 0) continue;
      const std::string outcome(text, static_cast<size_t>(n));
      ::close(fd);
      // "OK 4321" prints just 4321 on `out`, so that a script can read the new PID; the failures
      // go to `err`.
      if (outcome.rfind("OK ", 0) == 0) {
        out << outcome.substr(3) << "\n";
        return 0;
      }
      err << "quillmark: the upgrade failed; process " << pid << " is still serving: "
          << (outcome.rfind("FAILED ", 0) == 0 ? outcome.substr(7) : outcome) << "\n";
      return 1;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      ::close(fd);
      err << "quillmark: process " << pid << " ended without naming a successor\n";
      return 1;
    }
  }
  ::close(fd);
  err << "quillmark: no word from process " << pid << " within " << kUpgradeCommandWait.count() << " s\n";
  return 1;
}

}  // namespace quillmark
