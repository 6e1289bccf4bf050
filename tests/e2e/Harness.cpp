/*
 * Runs the server binary as a child process in a temporary folder of its own and plays the host
 * and the terminals against it. The Server constructor picks ports and writes the settings, Start
 * forks, and ReadyHost needs the base port to accept connections, which StartReady waits for. pid_
 * is positive just while a child is held and not yet reaped, and stopping, handing over and
 * cleaning up depend on it. What the server did is read back from its trace and stderr files, and
 * the host's byte stream is cut into frames at a two-byte end mark.
 */
#include "e2e/Harness.h"

#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

// The two port placeholders stay in the text until the Server constructor puts in the ports it has
// picked.
std::string Settings(std::string_view mapLines, int inactivityTimeout) {
  return "TelnetPort = @TELNET@\nBasePort = @BASE@\nSessionInactivityTimeout = " +
         std::to_string(inactivityTimeout) + "\n" + std::string(mapLines);
}

namespace {
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}
}  // namespace

// Test processes run in parallel, and a port found free is free for anyone
// until the server listens on it. So each process takes its ports from a
// slice of its own (by its process ID) of 10000-29999, below the kernel's
// ports for outgoing connections, and never hands one out twice.
int FreePort() {
  constexpr int kSlice = 20;
  // Process 4321, for example, gets 10000 + 321 * 20 = 16420 as its first port and 16439 as its
  // last.
  static const int first = 10000 + static_cast<int>(::getpid() % 1000) * kSlice;
  static int next = 0;
  while (next < kSlice) {
    const int port = first + next++;
    if (Bindable(port)) return port;
  }
  // A process that needs more ports than its slice: a free one of
  // 30000-32767, still below the ports of outgoing connections, which any
  // test's client may hold a moment later. Picked at random, so that two
  // processes past their slices seldom meet.
  static std::set<int> given;
  static unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u;
  for (;;) {
    seed = seed * 1103515245u + 12345u;
    // The shift drops the low bits, which repeat after short periods in a generator of this kind.
    const int port = 30000 + static_cast<int>((seed >> 8) % 2768);
    if (given.insert(port).second && Bindable(port)) return port;
    // Every port of the range has been tried by now; without emptying the set no insert would
    // succeed again and the loop would never end.
    if (given.size() >= 2768) given.clear();
  }
}

using quillmark::testing::ConnectFrom;

bool WaitForPort(int port, std::chrono::milliseconds wait, const std::string& to) {
  auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    int fd = ConnectFrom(port, "127.0.0.1", to);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Close-on-exec keeps a server started meanwhile from inheriting the socket, so the port is free
// again once the destructor closes it.
PortHolder::PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() { ::close(fd_); }

std::string Frame(std::string_view numberAndData) {
  std::string f(numberAndData);
  f += "\xFF\xEF";
  return f;
}

void HostClient::SendFrame(int terminal, std::string_view data) {
  Send(Frame(std::to_string(terminal) + std::string(data)));
}

// Takes the complete frames off the front without their end marks; an unfinished one stays in the
// buffer for the next read to complete.
static std::vector<std::string> CutFrames(std::string& buffer) {
  std::vector<std::string> frames;
  size_t pos;
  while ((pos = buffer.find("\xFF\xEF")) != std::string::npos) {
    frames.push_back(buffer.substr(0, pos));
    buffer.erase(0, pos + 2);
  }
  return frames;
}

static size_t CountFrames(const std::string& buffer) {
  size_t n = 0, pos = 0;
  while ((pos = buffer.find("\xFF\xEF", pos)) != std::string::npos) {
    ++n;
    pos += 2;
  }
  return n;
}

// Returns fewer than count frames when the wait runs out first, so callers compare the result with
// what they expect.
std::vector<std::string> HostClient::Frames(size_t count, std::chrono::milliseconds wait) {
  ReadUntil([&](const std::string& r) { return CountFrames(r) >= count; }, wait);
  std::vector<std::string> all = CutFrames(Received());
  if (all.size() > count) {
    // Give back what was not asked for.
    std::string rest;
    for (size_t i = count; i < all.size(); ++i) rest += Frame(all[i]);
    // The surplus goes in front of the unfinished tail to keep the order of arrival. With | as the
    // end mark, count 1 and "A|B|C" received, A is returned and "B|C" is left.
    Received() = rest + Received();
    all.resize(count);
  }
  return all;
}

std::vector<std::string> HostClient::FramesFor(std::chrono::milliseconds wait) {
  ReadFor(wait);
  return CutFrames(Received());
}

// The base class takes ownership of the Connection; the member is then set from that same object
// through Link(), so the cast to Connection holds.
TerminalClient::TerminalClient(int port, const std::string& from, int rows, int cols)
    : LinkTerminal(std::make_unique<Connection>(port, from), rows, cols),
      connection(static_cast<Connection&>(Link())) {}

// A file that does not exist yet reads as empty, so a trace can be polled before the server has
// created it.
static std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each search starts at the beginning again, so the replacement must not contain the text it
// replaces, or the loop would not end.
static void Replace(std::string& text, const std::string& what, const std::string& with) {
  for (size_t p; (p = text.find(what)) != std::string::npos;) text.replace(p, what.size(), with);
}

// Settings that name their ports outright, without placeholders, are written unchanged.
// telnetPort_ and basePort_ are then not the ports the server was told to use, and a test has to
// connect by the numbers it wrote itself.
Server::Server(std::string settings, std::map<std::string, std::string> env) : env_(std::move(env)) {
  char templ[] = "/tmp/quillmark-e2e-XXXXXX";
  dir_ = ::mkdtemp(templ);
  settingsPath_ = dir_ + "/settings.toml";
  tracePath_ = dir_ + "/trace.log";
  stderrPath_ = dir_ + "/stderr.log";
  telnetPort_ = FreePort();
  basePort_ = FreePort();
  while (basePort_ == telnetPort_) basePort_ = FreePort();
  Replace(settings, "@TELNET@", std::to_string(telnetPort_));
  Replace(settings, "@BASE@", std::to_string(basePort_));
  std::ofstream(settingsPath_, std::ios::binary) << settings;
}

Server::~Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// True means that the fork succeeded, not that the server runs: a binary that cannot be executed
// shows up later as exit status 127.
bool Server::Start(std::vector<std::string> args) {
  // A server's successor outlives it: the test takes it as its own child.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("QUILLMARK_SETTINGS", settingsPath_.c_str(), 1);
    ::setenv("QUILLMARK_TRACE", tracePath_.c_str(), 1);
    ::setenv("QUILLMARK_INTERFACE_ADDRESS", "127.0.0.1", 1);
    // Set after the defaults and overwriting them, so a test's own values win.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUILLMARK_BINARY));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(QUILLMARK_BINARY, argv.data());
    ::_exit(127);
  }
  return pid_ > 0;
}

// Sends the signal and waits for the process to end. Returns -1 if there is no child or it is
// still alive at the deadline; pid_ is then kept, so the call can be repeated.
int Server::Signal(int signal, std::chrono::milliseconds wait) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  auto end = Clock::now() + wait;
  int status = 0;
  while (Clock::now() < end) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      const std::string err = Stderr();
      // A sanitizer report fails the test whatever the exit status was.
      for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        if (err.find(report) != std::string::npos) ADD_FAILURE() << "sanitizer report:\n" << err;
      // A process ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives
      // 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Signal 0 delivers nothing, so this just waits for the old process to exit by itself. The
// successor can be waited for afterwards because Start made the test process the reaper of
// orphaned descendants.
int Server::HandedTo(pid_t successor, std::chrono::milliseconds wait) {
  const int status = Signal(0, wait);
  if (status >= 0) pid_ = successor;
  return status;
}

// A process found ended is reaped here and its status dropped, so a later Signal returns -1.
bool Server::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Server::OpenDescriptors() const {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::string Server::Trace() const { return ReadFile(tracePath_); }
// The folder's name is random for each server; without it, traces of different servers can be
// compared.
std::string Server::TraceWithoutItsFolder() const {
  std::string trace = Trace();
  for (size_t at; (at = trace.find(dir_)) != std::string::npos;) trace.erase(at, dir_.size());
  return trace;
}
std::string Server::Stderr() const { return ReadFile(stderrPath_); }

// Searches the whole trace at least once, even with no wait, so a line written before the call
// counts too.
bool Server::WaitForTrace(std::string_view text, std::chrono::milliseconds wait) const {
  auto end = Clock::now() + wait;
  do {
    if (Trace().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < end);
  return false;
}

bool Server::StartReady(std::vector<std::string> args) {
  return Start(std::move(args)) && WaitForPort(basePort_, 5000ms);
}

// The answer to the first frame shows that the server is serving this host before the test goes
// on.
HostClient Server::ReadyHost(const std::string& from) {
  HostClient host = ConnectHost(from);
  host.SendFrame(0, "*");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});
  return host;
}

HostClient Server::ConnectHost(const std::string& from) { return HostClient(basePort_, from); }

Connection Server::ConnectTerminal(const std::string& from) { return Connection(telnetPort_, from); }

// Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs through the shell and blocks until the command closes its output; stderr is mixed into the
// returned text.
std::pair<int, std::string> Quillmark(const std::string& arguments) {
  const std::string command = std::string(QUILLMARK_BINARY) + " " + arguments + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char chunk[256];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  const int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Row 1 of the screen is at index 0, and the cursor line comes last.
std::vector<std::string> Seen(const quillmark::testing::VTermScreen& s) {
  std::vector<std::string> rows;
  for (int row = 1; row <= s.Rows(); ++row) rows.push_back(s.RowText(row));
  rows.push_back("cursor " + std::to_string(s.CursorRow()) + "," + std::to_string(s.CursorCol()));
  return rows;
}

}  // namespace e2e
