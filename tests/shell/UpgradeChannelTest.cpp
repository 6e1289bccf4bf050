// The words of a live upgrade as they cross between two programs, which may
// be of different builds: each message's bytes are pinned, read back the
// same, and a text that is no message is told apart.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/Upgrade.h"
#include "shell/UpgradeChannel.h"

namespace quillmark {
namespace {

using Kind = UpgradeMessage::Kind;

TEST(UpgradeMessage, EachHasItsBytesAndReadsBackTheSame) {
  struct Case {
    UpgradeMessage message;
    std::string bytes;
  } cases[] = {
      {UpgradeMessage::Hello(), "HELLO"},
      {UpgradeMessage::Snapshot(41, 1234567890123), "SNAPSHOT 41 1234567890123"},
      {UpgradeMessage::Descriptors(), "FDS"},
      {UpgradeMessage::Ready(), "READY"},
      {UpgradeMessage::Refused("The snapshot is of format version 1"), "REFUSED The snapshot is of format version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.message.Encode(), c.bytes);
    const UpgradeMessage back = UpgradeMessage::Decode(c.bytes);
    EXPECT_EQ(back.kind, c.message.kind);
    EXPECT_EQ(back.batches, c.message.batches);
    EXPECT_EQ(back.pausedAt, c.message.pausedAt);
    EXPECT_EQ(back.text, c.message.text);
  }
  // A refusal stays well inside one message.
  EXPECT_EQ(UpgradeMessage::Refused(std::string(5000, 'x')).Encode().size(), 8u + 1000u);
}

TEST(UpgradeMessage, ATextThatIsNoneOfThemIsUnknownAndKeptAsItCame) {
  for (const std::string text : {"", "hello", "HELLO ", "READY!", "SNAPSHOT", "SNAPSHOT 3", "SNAPSHOT x 5",
                                 "SNAPSHOT 3 5 7", "SNAPSHOT -1 5", "FDS 2", "REFUSED"}) {
    SCOPED_TRACE(text);
    const UpgradeMessage m = UpgradeMessage::Decode(text);
    EXPECT_EQ(m.kind, Kind::Unknown);
    EXPECT_EQ(m.text, text);
    EXPECT_EQ(m.Encode(), text);
  }
}

TEST(UpgradeOutcome, ReadsOnlyWhatTheServerWrites) {
  EXPECT_EQ(UpgradeOutcome::TakenOver(4242).Encode(), "OK 4242");
  EXPECT_EQ(UpgradeOutcome::Failed("PID 7 ended").Encode(), "FAILED PID 7 ended");
  const auto ok = UpgradeOutcome::Decode("OK 4242");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Succeeded());
  EXPECT_EQ(ok->successor, 4242);
  const auto failed = UpgradeOutcome::Decode("FAILED PID 7 ended");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Succeeded());
  EXPECT_EQ(failed->why, "PID 7 ended");
  for (const char* text : {"OK", "OK ", "OK 0", "OK -3", "OK 12x", "ok 12", "FAILED", "READY"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UpgradeOutcome::Decode(text));
  }
}

// Both ends in one process: what one sends the other receives whole, and
// the other end's going is told from silence.
TEST(UpgradeChannel, TellsAMessageAnEndAndSilenceApart) {
  int one = -1, other = -1;
  UpgradeChannel::Pair(one, other);
  UpgradeChannel a(one), b(other);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  a.Send(UpgradeMessage::Snapshot(2, 99), {pipe[0]});
  UpgradeMessage got;
  std::vector<int> descriptors;
  ASSERT_EQ(b.Receive(got, descriptors, std::chrono::milliseconds(1000)), UpgradeChannel::Received::Message);
  EXPECT_EQ(got.kind, Kind::Snapshot);
  EXPECT_EQ(got.batches, 2u);
  EXPECT_EQ(got.pausedAt, 99);
  ASSERT_EQ(descriptors.size(), 1u);
  for (const int fd : descriptors) ::close(fd);
  EXPECT_EQ(b.Receive(got, descriptors, std::chrono::milliseconds(20)), UpgradeChannel::Received::TimedOut);
  a.Send(UpgradeMessage::Ready());
  a.Close();
  // What was sent before the end still comes first.
  EXPECT_EQ(b.Receive(got, descriptors, std::chrono::milliseconds(1000)), UpgradeChannel::Received::Message);
  EXPECT_EQ(got.kind, Kind::Ready);
  EXPECT_EQ(b.Receive(got, descriptors, std::chrono::milliseconds(1000)), UpgradeChannel::Received::Ended);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(Upgrade, TheSuccessorHasTwoSecondsAndAQuarterSecondForEachMiB) {
  EXPECT_EQ(Upgrade::ReadyWithin(0), std::chrono::milliseconds(2000));
  EXPECT_EQ(Upgrade::ReadyWithin(4u << 20), std::chrono::milliseconds(3000));
  EXPECT_EQ(Upgrade::ReadyWithin(5293313), std::chrono::milliseconds(3262));
}

}  // namespace
}  // namespace quillmark
