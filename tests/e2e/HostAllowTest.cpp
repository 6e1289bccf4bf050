// HostAllow on the real server: a host from outside the list is closed at
// once, the listed host and every terminal are served as before.

#include <gtest/gtest.h>

#include "e2e/Harness.h"

namespace e2e {
namespace {

TEST(HostAllow, AHostOutsideTheListIsClosedBeforeAnyFrame) {
  Server server(Settings("HostAllow = \"127.0.0.2, 127.0.1.0/24\"\n"
                         "Map1 = \"127.0.0.40,127.0.0.40,40,40,False,16,40,VT220\"\n"));
  ASSERT_TRUE(server.StartReady()) << server.Stderr();

  HostClient refused = server.ConnectHost("127.0.0.3");
  ASSERT_TRUE(refused.Open()) << "the port accepts, then closes";
  EXPECT_TRUE(refused.ClosedWithin(3000ms));
  EXPECT_TRUE(refused.Received().empty());
  EXPECT_TRUE(server.WaitForTrace("Connection from 127.0.0.3 refused: the address is not in HostAllow."));

  HostClient allowed = server.ReadyHost("127.0.0.2");
  HostClient inRange = server.ReadyHost("127.0.1.77");
  TerminalClient terminal(server.TelnetPort(), "127.0.0.40");
  ASSERT_TRUE(terminal.Open());
  EXPECT_TRUE(terminal.WaitForText(16, 1, "LOCK-H"));
  EXPECT_EQ(allowed.Frames(1), std::vector<std::string>{"40I"});
  EXPECT_EQ(inRange.Frames(1), std::vector<std::string>{"40I"});

  // A refused host that sends at once gets nothing either, and nothing it
  // sent reaches a session.
  HostClient pushy = server.ConnectHost("127.0.0.4");
  try {
    pushy.Send(Frame("40HA") + Frame("0T"));
  } catch (const std::exception&) {
    // already closed: as good
  }
  EXPECT_TRUE(pushy.ClosedWithin(3000ms));
  EXPECT_TRUE(pushy.Received().empty());
  EXPECT_EQ(server.Trace().find("Connection from 127.0.0.4 has been made."), std::string::npos);
  allowed.SendFrame(0, "*");
  EXPECT_EQ(allowed.Frames(1), std::vector<std::string>{"0Z0*"});
  EXPECT_EQ(server.Stop(), 0);
}

TEST(HostAllow, AnUnreadableListLetsOnlyItsGoodItemsIn) {
  Server server(Settings("HostAllow = \"127.0.0.300, 127.0.0.2\"\n"));
  ASSERT_TRUE(server.StartReady()) << server.Stderr();
  EXPECT_TRUE(server.WaitForTrace("HostAllow item '127.0.0.300' is neither"));
  HostClient refused = server.ConnectHost("127.0.0.1");
  EXPECT_TRUE(refused.ClosedWithin(3000ms));
  HostClient allowed = server.ReadyHost("127.0.0.2");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
