#pragma once
// Runs the real quillmark binary on free loopback ports and talks to it as
// hosts and terminals do.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/VTermScreen.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Settings text with the ports left for the server to fill in, the given
// inactivity timeout, and the address map lines (Map1 = "..." and so on).
std::string Settings(std::string_view mapLines, int inactivityTimeout = 0);

// A port nobody listens on right now.
int FreePort();

// A blocking TCP client with deadlines, optionally from a chosen 127.x.y.z.
class Connection {
 public:
  Connection() = default;
  Connection(int port, const std::string& from = "127.0.0.1", const std::string& to = "127.0.0.1");
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  bool Open() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // Bytes received within `wait` (returns early once `until` says enough).
  std::string ReadFor(std::chrono::milliseconds wait);
  // Reads until `pred(all received so far)` holds or the deadline passes.
  template <class Pred>
  bool ReadUntil(Pred pred, std::chrono::milliseconds wait = 5000ms) {
    auto end = Clock::now() + wait;
    while (!pred(received_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return pred(received_);
    }
    return true;
  }
  // True when the peer has closed the connection within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait);
  std::string& Received() { return received_; }
  std::string Take();
  void Close();

 private:
  bool ReadSome(std::chrono::milliseconds wait);
  int fd_ = -1;
  bool peerClosed_ = false;
  std::string received_;
};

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

// A terminal: a connection whose received bytes are drawn on a VT220
// emulator, as the operator would see them.
class TerminalClient {
 public:
  TerminalClient(int port, const std::string& from, int rows = 16, int cols = 40)
      : connection(port, from), screen(rows, cols) {}
  bool Open() const { return connection.Open(); }
  void Type(std::string_view keys) { connection.Send(keys); }
  // Draws what arrives within `wait`.
  void Pump(std::chrono::milliseconds wait = 300ms);
  // Draws what arrives until the screen satisfies `pred`.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds wait = 5000ms) {
    auto end = Clock::now() + wait;
    for (;;) {
      Pump(20ms);
      if (pred(screen)) return true;
      if (Clock::now() >= end) return false;
    }
  }
  bool WaitForText(int row, int col, std::string_view text, std::chrono::milliseconds wait = 5000ms) {
    return WaitFor([&](const auto& s) { return s.Text(row, col, static_cast<int>(text.size())) == text; }, wait);
  }
  // Everything received so far, as bytes.
  const std::string& Bytes() const { return all_; }

  Connection connection;
  quillmark::testing::VTermScreen screen;

 private:
  std::string all_;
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

}  // namespace e2e
