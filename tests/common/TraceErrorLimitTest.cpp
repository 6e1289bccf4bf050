/*
 * Feeds errors at made-up times to a limiter that lets ten of a kind through in a second and holds
 * back the rest. What was held back comes out later as one summary, which the fixture collects for
 * comparison. No clock is read: a test passes the time with every call, so times should not run
 * backwards. Summaries that are due are collected before an error is offered, because that order
 * decides in which second the error counts.
 */
#include "common/TraceErrorLimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmark {
namespace {

// Times are in nanoseconds; the tests give milliseconds after kStart.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 1'700'000'000 * TraceErrorLimit::kSecond;

// Holds its own strings, so that a summary can be compared after the callback has returned.
struct Written {
  int64_t time;
  std::string channel, source, message;
  bool operator==(const Written&) const = default;
};

class ErrorLimit : public ::testing::Test {
 protected:
  // One error at `ms` after the start: admitted or not; summaries due by
  // then are collected first, as the writer does.
  bool Error(int64_t ms, std::string_view source, std::string_view message,
             std::string_view channel = "Server/Base/Host") {
    Due(ms);
    return limit_.Admit(channel, source, message, kStart + ms * kMs);
  }
  void Due(int64_t ms) {
    limit_.EmitDue(kStart + ms * kMs, [&](const TraceErrorLimit::Summary& s) {
      summaries_.push_back({s.time, std::string(s.channel), std::string(s.source), std::string(s.message)});
    });
  }
  // Offers count errors stepMs apart and returns how many were let through, collecting due
  // summaries on the way.
  int Admitted(int count, int64_t fromMs, int64_t stepMs, std::string_view source, std::string_view message) {
    int admitted = 0;
    for (int i = 0; i < count; ++i) admitted += Error(fromMs + i * stepMs, source, message);
    return admitted;
  }
  TraceErrorLimit limit_;
  std::vector<Written> summaries_;
};

TEST_F(ErrorLimit, TenASecondAreWrittenAndOneLineStandsForTheRest) {
  EXPECT_EQ(Admitted(10, 0, 10, "TerminalCommand", "9 (9) Subscript out of range"), 10);
  // The text differs but the error number 9 (9) is the same, so this counts as the eleventh of its
  // kind. As the first one held back it gives the summary its text, and the 24 after it give the
  // number.
  EXPECT_FALSE(Error(200, "TerminalCommand", "9 (9) no session for terminal ID 12"));
  EXPECT_EQ(Admitted(24, 300, 10, "TerminalCommand", "9 (9) Subscript out of range"), 0);
  Due(999);
  EXPECT_TRUE(summaries_.empty());
  Due(1000);
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0], (Written{kStart + 1000 * kMs, "Server/Base/Host", "TerminalCommand",
                                    "9 (9) no session for terminal ID 12 (24 more like this in the last second)"}));
  // The next second begins afresh.
  EXPECT_EQ(Admitted(12, 1500, 1, "TerminalCommand", "9 (9) Subscript out of range"), 10);
  Due(5000);
  ASSERT_EQ(summaries_.size(), 2u);
  // The second starts with the first error, at 1500 ms, and the summary bears its end, 2500, not
  // the 5000 at which it was collected.
  EXPECT_EQ(summaries_[1].time, kStart + 2500 * kMs);
  EXPECT_EQ(summaries_[1].message, "9 (9) Subscript out of range (1 more like this in the last second)");
}

// The third case shares text and channel with the first and differs only in the number before the
// brackets, which is enough to be counted apart. Ten of each of the five pass, and the eleventh of
// each is held back.
TEST_F(ErrorLimit, EachChannelSourceAndErrorIsCountedApart) {
  struct Case {
    const char* channel;
    const char* source;
    const char* message;
  } cases[] = {
      {"Server/Base/Host", "TerminalCommand", "9 (9) Subscript out of range"},
      {"Server/Base/Host", "ParseBuffer", "9 (9) Subscript out of range"},
      {"Server/Base/Host", "TerminalCommand", "100 (9) Subscript out of range"},
      {"Server/Base/Host", "TerminalCommand", "13 (13) Type mismatch"},
      {"Server/Base/Terminals", "TerminalCommand", "9 (9) Subscript out of range"},
  };
  for (int round = 0; round < 10; ++round)
    for (const auto& c : cases) EXPECT_TRUE(Error(round, c.source, c.message, c.channel));
  for (const auto& c : cases) EXPECT_FALSE(Error(20, c.source, c.message, c.channel));
  Due(2000);
  EXPECT_EQ(summaries_.size(), 5u);
}

TEST_F(ErrorLimit, ASingleErrorHeldBackIsWrittenAsItIsOnceTheSecondIsOver) {
  EXPECT_EQ(Admitted(11, 0, 1, "S", "5 (5) Invalid procedure call or argument"), 10);
  Due(1000);
  ASSERT_EQ(summaries_.size(), 1u);
  // With one error held back there are no more to count, so the message has no addition.
  EXPECT_EQ(summaries_[0].message, "5 (5) Invalid procedure call or argument");
}

TEST_F(ErrorLimit, ErrorsSpreadOverTimeAreAllWrittenAndNothingIsKept) {
  // At 150 ms apart only seven fall within one second, at 0 to 900 ms, so the limit of ten is not
  // reached.
  EXPECT_EQ(Admitted(100, 0, 150, "S", "6 (6) Overflow"), 100);
  Due(100000);
  EXPECT_TRUE(summaries_.empty());
  // INT64_MAX means that nothing is waiting to be written.
  EXPECT_EQ(limit_.NextDue(), INT64_MAX);
}

TEST_F(ErrorLimit, AtShutdownThePendingSummariesAreWritten) {
  EXPECT_EQ(Admitted(30, 0, 1, "S", "6 (6) Overflow"), 10);
  // EmitAll does not wait for the second to end. The summary bears the time passed in, 100 ms, and
  // stands for 20 errors: the one shown and 19 more.
  limit_.EmitAll(kStart + 100 * kMs, [&](const TraceErrorLimit::Summary& s) {
    summaries_.push_back({s.time, std::string(s.channel), std::string(s.source), std::string(s.message)});
  });
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].time, kStart + 100 * kMs);
  EXPECT_EQ(summaries_[0].message, "6 (6) Overflow (19 more like this in the last second)");
}

}  // namespace
}  // namespace quillmark
