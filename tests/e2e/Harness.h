#pragma once
// Runs the real quillmark binary on free loopback ports and talks to it as
// hosts and terminals do.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/LinkClient.h"
#include "remote/LinkTerminal.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Settings text with the ports left for the server to fill in, the given
// inactivity timeout, and the address map lines (Map1 = "..." and so on).
std::string Settings(std::string_view mapLines, int inactivityTimeout = 0);

// A port nobody listens on right now.
int FreePort();

// A blocking TCP client with deadlines, optionally from a chosen 127.x.y.z.
using Connection = quillmark::testing::TcpClient;
using quillmark::testing::LinkTerminal;

// A host link: frames are a terminal number, data and 0xFF 0xEF.
class HostClient : public Connection {
 public:
  using Connection::Connection;
  void SendFrame(int terminal, std::string_view data);
  // Waits for `count` complete frames and returns them without terminators
  // (number and data together, e.g. "0P").
  std::vector<std::string> Frames(size_t count, std::chrono::milliseconds wait = 5000ms);
  // Every complete frame that arrives within `wait`.
  std::vector<std::string> FramesFor(std::chrono::milliseconds wait);
};

std::string Frame(std::string_view numberAndData);

// A telnet terminal: a connection whose received bytes are drawn on a VT220
// emulator, as the operator would see them.
class TerminalClient : public LinkTerminal {
 public:
  TerminalClient(int port, const std::string& from, int rows = 16, int cols = 40);

  Connection& connection;
};

class Server {
 public:
  // `settings` is TOML text; "@TELNET@" and "@BASE@" stand for the ports.
  explicit Server(std::string settings, std::map<std::string, std::string> env = {});
  ~Server();

  bool Start(std::vector<std::string> args = {});
  // Starts and waits until the host port listens: the telnet listeners are
  // open before it, so both sides are ready (no terminal session is made).
  bool StartReady(std::vector<std::string> args = {});
  // A host link that the server has registered (a ping has been answered).
  HostClient ReadyHost(const std::string& from = "127.0.0.1");
  // SIGTERM; returns the exit status, or -1 when it did not end in `wait`.
  int Stop(std::chrono::milliseconds wait = 3000ms) { return Signal(SIGTERM, wait); }
  int Interrupt(std::chrono::milliseconds wait = 3000ms) { return Signal(SIGINT, wait); }
  int Signal(int signal, std::chrono::milliseconds wait);
  bool Running();
  pid_t Pid() const { return pid_; }
  int TelnetPort() const { return telnetPort_; }
  int BasePort() const { return basePort_; }
  std::string Trace() const;
  // The trace without the name of the test's random folder, for tests that
  // look for short texts that must never be written.
  std::string TraceWithoutItsFolder() const;
  const std::string& TracePath() const { return tracePath_; }
  std::string Stderr() const;
  // Waits until the trace holds `text`.
  bool WaitForTrace(std::string_view text, std::chrono::milliseconds wait = 5000ms) const;
  const std::string& SettingsPath() const { return settingsPath_; }
  // Descriptors the server process has open (sockets, files).
  int OpenDescriptors() const;
  // A live upgrade: waits for this server's process to end and returns its
  // exit status (-1 when it did not end in `wait`); `successor`, an orphan
  // the test process reaps, is then the server this object runs.
  int HandedTo(pid_t successor, std::chrono::milliseconds wait = 5000ms);
  HostClient ConnectHost(const std::string& from = "127.0.0.1");
  Connection ConnectTerminal(const std::string& from);

 private:
  std::string dir_, settingsPath_, tracePath_, stderrPath_;
  std::map<std::string, std::string> env_;
  int telnetPort_ = 0, basePort_ = 0;
  pid_t pid_ = -1;
};

// Until `to`:`port` accepts a connection.
bool WaitForPort(int port, std::chrono::milliseconds wait, const std::string& to = "127.0.0.1");

// Listens on 127.0.0.1:port for its lifetime, so the server finds it busy.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  bool Held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// How many times `what` stands in `text`.
size_t Count(const std::string& text, const std::string& what);
// `quillmark ARGUMENTS`: its exit status and what it printed (both streams).
std::pair<int, std::string> Quillmark(const std::string& arguments);
// What the operator sees: every row and the cursor.
std::vector<std::string> Seen(const quillmark::testing::VTermScreen& s);

}  // namespace e2e
