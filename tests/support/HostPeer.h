#pragma once
// The far end of a host link for in-process tests, and a terminal session
// built around one: a real Host on a loopback connection whose frames the
// test reads back, a session drawing into a VT220 emulator, and a trace
// kept in memory.

#include <gtest/gtest.h>

#include "common/Asio.h"
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Trace.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Terminals.h"
#include "net/Host.h"
#include "support/ScreenClient.h"
#include "terminal/Terminal.h"

namespace quillmark::testing {

class HostPeer {
 public:
  // Connects over loopback and hands the accepted end to a new Host.
  HostPeer(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Base* base);
  ~HostPeer();
  HostPeer(const HostPeer&) = delete;
  HostPeer& operator=(const HostPeer&) = delete;

  const std::shared_ptr<quillmark::Host>& Link() const { return host_; }
  // Every frame received within `waitMs`, without its IAC EOR; waits only
  // until the first byte, then takes what follows at once.
  std::vector<std::string> Frames(int waitMs = 30);

 private:
  asio::ip::tcp::socket peer_;
  std::shared_ptr<quillmark::Host> host_;
  std::string received_;
};

// A session of terminal 10 (16 rows, 40 columns) with its client and host.
class TerminalFixture : public ::testing::Test {
 public:
  static constexpr int32_t kID = 10;
  static constexpr int kRows = 16;
  static constexpr int kCols = 40;

 protected:

  TerminalFixture();
  ~TerminalFixture() override;

  // Builds the session of `id`; the constructor builds terminal 10.
  void Build(int32_t id);
  // Runs a command string; false when ParseHost failed.
  bool Run(std::string_view text);
  // The data of every reply received since the last call, terminal number cut off.
  std::vector<std::string> Replies(int waitMs = 30);
  // Types each character as its own key, then commits as the connection
  // does after a read.
  void Type(std::string_view keys);
  void Enter() { Type("\r"); }
  void Tab() { Type("\t"); }

  // "source: message" of every error report, in order.
  std::vector<std::string> Reports() const;
  std::vector<std::string> ReportSources() const;
  // Lines written at `level` under `source`, messages only.
  std::vector<std::string> Lines(char level, std::string_view source) const;
  bool AnyLineContains(std::string_view part) const;

  VTermScreen& Screen() { return client.Screen(); }
  std::string Row(int row) { return Screen().RowText(row); }
  std::pair<int, int> Cursor() { return {Screen().CursorRow(), Screen().CursorCol()}; }
  // Committed bytes since the last call.
  std::string Drawn() { return client.TakeCommitted(); }

  ProcessTrace process;
  std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
  ObjectTrace root = process.CreateObjectTrace("Quillmark", "Base");
  Config config;
  Terminals registry;
  Base base;
  ScreenClient client{kRows, kCols};
  std::unique_ptr<HostPeer> host;
  std::unique_ptr<Terminal> term;
};

}  // namespace quillmark::testing
