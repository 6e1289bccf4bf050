/*
 * Asks a running server for an upgrade or a promotion by signal and waits for its answer on a
 * datagram socket. RunSignalCommand serves both commands: it holds the process by a pidfd, checks
 * its executable and its signal masks, binds the socket, and signals only then, so the answer has
 * somewhere to arrive. TellUpgradeOutcome is the server's side; it builds the same socket name
 * from the same PID and token, so both must go through OutcomeAddress.
 */
#include "shell/UpgradeCommand.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/Descriptor.h"
#include "shell/UpgradeChannel.h"

namespace quillmark {

namespace {

// "quillmark-upgrade-<server>-<token>"; without a token, the name an
// --upgrade of an earlier build waits on.
socklen_t OutcomeAddress(pid_t server, const UpgradeWaiter& waiter, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  std::string name = "quillmark-upgrade-" + std::to_string(server);
  if (waiter.named) {
    char token[16];
    // Padded to eight digits: server 4312 with token 0xab gives "quillmark-upgrade-4312-000000ab".
    std::snprintf(token, sizeof token, "-%08x", waiter.token);
    name += token;
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
  // An abstract name is compared over its whole length, so only the leading NUL and the name
  // itself are counted. Counting the rest of sun_path would make it a different address.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A short read counts as a failure, so a file that ends too early is refused.
bool ReadAt(int fd, void* to, size_t size, uint64_t at) {
  return ::pread(fd, to, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

// Whether the ELF file `fd` has the server's section, holding its mark.
bool CarriesServerMark(int fd) {
  // The path goes from the ELF header to the section table, then to the table of section names,
  // then to the section itself. Each count and index comes from the file, so it is checked before
  // it is used; the test of e_shstrndx against e_shnum also refuses a file with no sections.
  Elf64_Ehdr header;
  if (!ReadAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum)
    return false;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return false;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  // At most 1 MiB of names is read, so a size given in the file cannot ask for an arbitrary amount
  // of memory.
  constexpr uint64_t kMostNames = 1 << 20;
  if (names.sh_size > kMostNames) return false;
  std::string table(names.sh_size, '\0');
  if (!ReadAt(fd, table.data(), table.size(), names.sh_offset)) return false;
  const std::string_view wanted = QUILLMARK_SERVER_SECTION;
  for (const Elf64_Shdr& section : sections) {
    // The offset must lie inside the table; a name that runs to the table's end still stops at the
    // string's own NUL.
    if (section.sh_name >= table.size() || table.c_str() + section.sh_name != wanted) continue;
    std::string mark(sizeof kServerMark, '\0');
    // sizeof counts the closing NUL, so the section must be exactly 17 bytes long. The first
    // section with the wanted name decides.
    return section.sh_size == sizeof kServerMark && ReadAt(fd, mark.data(), mark.size(), section.sh_offset) &&
           std::memcmp(mark.data(), kServerMark, sizeof kServerMark) == 0;
  }
  return false;
}

// Empty when `pid` runs a server's executable; else why not.
std::string NotAServer(pid_t pid) {
  // Opening this link reaches the file the process is running, even if its path has since been
  // deleted or replaced, as may happen before an upgrade.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const Descriptor file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::string("its program cannot be read: ") + std::strerror(errno);
  if (!CarriesServerMark(file.get())) {
    char path[4096];
    // readlink writes no closing NUL, so the length comes from its result; if it fails, the
    // message names the /proc path instead.
    const ssize_t n = ::readlink(exe.c_str(), path, sizeof path - 1);
    return "its program " + (n > 0 ? std::string(path, static_cast<size_t>(n)) : exe) + " carries no server mark";
  }
  return {};
}

// Whether `signal` reaches `pid` as a request (blocked for its signalfd, or
// caught) rather than ending it.
bool TakesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Signal N is bit N-1 of the masks: where SIGUSR2 is 12, that is 0x800.
  const uint64_t bit = uint64_t{1} << (signal - 1);
  uint64_t taken = 0;
  bool ignored = false;
  for (std::string line; std::getline(status, line);) {
    const bool blocked = line.rfind("SigBlk:", 0) == 0, caught = line.rfind("SigCgt:", 0) == 0;
    const bool ignoring = line.rfind("SigIgn:", 0) == 0;
    if (!blocked && !caught && !ignoring) continue;
    // Each of the three labels is 7 characters long; the mask follows in hexadecimal after white
    // space.
    const size_t at = line.find_first_not_of(" \t", 7);
    uint64_t mask = 0;
    if (at == line.npos) continue;
    std::from_chars(line.data() + at, line.data() + line.size(), mask, 16);
    if (ignoring)
      ignored = (mask & bit) != 0;
    else
      taken |= mask & bit;
  }
  // An ignored signal is not taken, even if it is blocked as well. When the status cannot be read,
  // no line sets a bit and the answer is no.
  return taken != 0 && !ignored;
}

uint32_t Token() {
  uint32_t token = 0;
  // Repeats until all four bytes are filled, for instance after an interruption.
  while (::getrandom(&token, sizeof token, 0) != sizeof token) {
  }
  return token;
}

// The datagram and the PID the kernel gives as its sender (0 when none).
std::optional<std::string> ReceiveWithSender(int fd, pid_t& sender) {
  char text[1024];
  iovec data{text, sizeof text};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Does not block: with nothing to read the result is nullopt. The sender's credentials come
  // along only because the socket has SO_PASSCRED set.
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  sender = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
    ucred credentials;
    std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
    sender = credentials.pid;
  }
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace

void TellUpgradeOutcome(pid_t server, const UpgradeWaiter& waiter, const UpgradeOutcome& outcome) {
  // Non-blocking, so a waiter that does not read cannot hold up the server.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un address;
  const socklen_t length = OutcomeAddress(server, waiter, address);
  const std::string text = outcome.Encode();
  (void)::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  ::close(fd);
}

namespace {

// What differs between --upgrade and --promote.
struct SignalCommand {
  const char* option;
  int signal;
  const char* refused;  // why PID takes no such request now
  const char* failed;   // the outcome's failure, before its reason
  const char* still;    // what PID goes on doing then
};

int RunSignalCommand(const SignalCommand& command, std::string_view pidText, std::ostream& out, std::ostream& err) {
  int pid = 0;
  const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  // The whole text must be one positive number: "", "12x", "0" and "-5" all end here.
  if (ec != std::errc() || end != pidText.data() + pidText.size() || pid <= 0) {
    err << "quillmark: " << command.option << " needs the PID of the running server, not '" << pidText << "'\n";
    return 2;
  }
  // The process is held from here: if PID ends and its number is given
  // again, the signal below goes nowhere rather than to another program.
  const Descriptor process(::pidfd_open(pid, 0));
  if (process.get() < 0) {
    if (errno == ESRCH)
      err << "quillmark: there is no process " << pid << "\n";
    else
      err << "quillmark: cannot hold process " << pid << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (const std::string why = NotAServer(pid); !why.empty()) {
    err << "quillmark: process " << pid << " is not a quillmark server (" << why << ")\n";
    return 1;
  }
  // Checked before anything is sent, since by default either signal would end the process.
  if (!TakesSignal(pid, command.signal)) {
    err << "quillmark: process " << pid << " " << command.refused << "\n";
    return 1;
  }
  const Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // Set before the socket has a name, so no datagram can arrive without its sender's credentials.
  if (socket.get() < 0 || ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    err << "quillmark: cannot wait for the outcome: " << std::strerror(errno) << "\n";
    return 1;
  }
  UpgradeWaiter waiter{true, 0};
  for (int tries = 0;; ++tries) {
    waiter.token = Token();
    sockaddr_un address;
    const socklen_t length = OutcomeAddress(pid, waiter, address);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    // Only a name already taken is worth another token, and after the eleventh failed bind the
    // command gives up; other errors end it at once.
    if (errno != EADDRINUSE || tries == 10) {
      err << "quillmark: cannot wait for the outcome: " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // Filled in as sigqueue would do it, but sent through the pidfd. SI_QUEUE tells UpgradeSignal
  // that the value is a token, and the casts there and here keep its 32 bits.
  siginfo_t request{};
  request.si_signo = command.signal;
  request.si_code = SI_QUEUE;
  request.si_pid = ::getpid();
  request.si_uid = ::getuid();
  request.si_value.sival_int = static_cast<int>(waiter.token);
  if (::pidfd_send_signal(process.get(), command.signal, &request, 0) != 0) {
    err << "quillmark: cannot signal process " << pid << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kUpgradeCommandWait;
  bool strangerTold = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready[2] = {{socket.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
    // Waits at least 1 ms, because a remainder rounded down to 0 would make the loop spin. A
    // timeout or an interruption goes back to the deadline check.
    if (::poll(ready, 2, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    if (ready[0].revents != 0) {
      pid_t sender = 0;
      const std::optional<std::string> text = ReceiveWithSender(socket.get(), sender);
      if (!text) continue;
      // Datagrams from others neither end the wait nor lengthen it, and only the first one is
      // reported.
      if (sender != pid) {
        if (!strangerTold)
          err << "quillmark: a message from process " << sender << ", not " << pid << ", is ignored\n";
        strangerTold = true;
        continue;
      }
      // A text from the server that is no outcome counts as a failure and is printed as it came.
      const std::optional<UpgradeOutcome> outcome = UpgradeOutcome::Decode(*text);
      if (outcome && outcome->Succeeded()) {
        out << outcome->successor << "\n";
        return 0;
      }
      err << "quillmark: " << command.failed << "; process " << pid << " " << command.still << ": "
          << (outcome ? outcome->why : *text) << "\n";
      return 1;
    }
    // The server's last word comes before it ends: read what is there first.
    if (ready[1].revents != 0 && ::poll(ready, 1, 0) == 0) {
      err << "quillmark: process " << pid << " ended without naming a successor\n";
      return 1;
    }
  }
  // This tells only that no answer came: the signal is not taken back, so the request may still be
  // carried out.
  err << "quillmark: no word from process " << pid << " within " << kUpgradeCommandWait.count() << " s\n";
  return 1;
}

}  // namespace

int RunUpgradeCommand(std::string_view pidText, std::ostream& out, std::ostream& err) {
  return RunSignalCommand({"--upgrade", SIGUSR2, "takes no upgrade now (SIGUSR2 would end it)", "the upgrade failed",
                           "is still serving"},
                          pidText, out, err);
}

// The answer is decoded as an UpgradeOutcome here too, so "OK 4312" prints 4312.
int RunPromoteCommand(std::string_view pidText, std::ostream& out, std::ostream& err) {
  return RunSignalCommand({"--promote", SIGUSR1, "takes no promotion now (SIGUSR1 would end it)",
                           "the promotion failed", "is not active"},
                          pidText, out, err);
}

}  // namespace quillmark
