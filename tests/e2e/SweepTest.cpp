// Idle sessions are swept after the inactivity timeout; persistent ones and
// terminals that keep typing stay. Takes a little over a minute.

#include <gtest/gtest.h>

#include "e2e/Harness.h"

namespace e2e {
namespace {

const std::string kSettings = Settings(R"(Map1 = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT220"
Map2 = "127.0.0.20,127.0.0.29,20,29,True,16,40,VT220"
)", 1);

TEST(Sweep, RemovesIdleSessionsOnlyAfterTheirTimeout) {
  Server server(kSettings);
  ASSERT_TRUE(server.StartReady());
  HostClient host = server.ReadyHost();
  const auto start = Clock::now();
  TerminalClient idle(server.TelnetPort(), "127.0.0.11");
  TerminalClient typing(server.TelnetPort(), "127.0.0.12");
  TerminalClient persistent(server.TelnetPort(), "127.0.0.21");
  ASSERT_EQ(host.Frames(3).size(), 3u);

  std::vector<std::string> seen;
  while (Clock::now() - start < 70s) {
    // The host keeps drawing on the idle one: that does not count as activity.
    host.SendFrame(11, "Hd0f0004Busy");
    typing.Type("x");
    auto frames = host.FramesFor(5000ms);
    for (auto& f : frames) {
      if (f == "11A") {
        EXPECT_GT(Clock::now() - start, 59s);
      }
      seen.push_back(f);
    }
  }
  const std::vector<std::string> expected = {"11A", "11RF\xFD" "0"};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(idle.connection.ClosedWithin(1000ms));
  host.SendFrame(0, "T");
  EXPECT_EQ(host.Frames(2), (std::vector<std::string>{"12I", "21I"}));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
