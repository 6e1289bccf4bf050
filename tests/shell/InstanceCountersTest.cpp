/*
 * Checks a counter that keeps one node for each object name: initialization adds one, termination
 * takes one away, and the nodes render as an indented tree. The same counts decide whether a user
 * may close the view. Each test builds its own monitor, so no counts carry over.
 */
#include <gtest/gtest.h>

#include "common/Error.h"
#include "shell/InstanceCounters.h"

namespace quillmark {
namespace {

TEST(InstanceCounters, OneNodePerNameWithItsCount) {
  InstanceCounters monitor;
  EXPECT_FALSE(monitor.Visible());
  monitor.ObjectInitialized("Terminal");
  monitor.ObjectInitialized("Terminal");
  monitor.ObjectTerminated("Terminal");
  EXPECT_TRUE(monitor.Visible());
  EXPECT_EQ(monitor.NodeText("Terminal"), "Terminal: 1");
  EXPECT_EQ(monitor.Render(), "Terminal: 1\n");
}

TEST(InstanceCounters, CountsMayGoNegativeAndNodesStayAtZero) {
  InstanceCounters monitor;
  monitor.ObjectInitialized("Host");
  monitor.ObjectTerminated("Host");
  EXPECT_EQ(monitor.NodeText("Host"), "Host: 0");
  monitor.ObjectTerminated("Host");
  EXPECT_EQ(monitor.NodeText("Host"), "Host: -1");
  // Host kept its node at zero and could drop to -1, but Page has no node to count on, so this
  // throws.
  EXPECT_THROW(monitor.ObjectTerminated("Page"), Error);
}

TEST(InstanceCounters, NamesAreCaseSensitiveAndChildrenRenderUnderTheirParent) {
  InstanceCounters monitor;
  monitor.ObjectInitialized("Server");
  monitor.ObjectInitialized("Terminal", "Server");
  monitor.ObjectInitialized("terminal", "Server");
  monitor.ObjectInitialized("Page", "Terminal");
  // Each level indents by two spaces. Page was given "Terminal" as parent, so it sits there and
  // not under "terminal".
  EXPECT_EQ(monitor.Render(), "Server: 1\n  Terminal: 1\n    Page: 1\n  terminal: 1\n");
}

TEST(InstanceCounters, TheUserCannotCloseWhileACountIsAboveZero) {
  InstanceCounters monitor;
  monitor.ObjectInitialized("Field");
  std::string refusal;
  EXPECT_FALSE(monitor.QueryUnload(true, &refusal));
  EXPECT_EQ(refusal, "Cannot close this form");
  EXPECT_TRUE(monitor.Visible());
  // The count is still 1 here; passing false skips the refusal.
  EXPECT_TRUE(monitor.QueryUnload(false));  // the shutdown's close
  monitor.ObjectTerminated("Field");
  EXPECT_TRUE(monitor.QueryUnload(true));
}

}  // namespace
}  // namespace quillmark
