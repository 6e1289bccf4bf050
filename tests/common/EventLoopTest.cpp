/*
 * Checks that an exception leaving an asio handler becomes one error line in the trace and does
 * not end the event loop. The fixture connects a memory sink to a process trace and takes an error
 * object from it. The tests post throwing and ordinary handlers, run the loop through one of the
 * three guarded functions, then compare which handlers ran with what was traced.
 */
#include "common/EventLoop.h"

#include <gtest/gtest.h>

#include "common/Asio.h"
#include <stdexcept>

#include "common/Error.h"
#include "common/Trace.h"

namespace quillmark {
namespace {

class EventLoopGuard : public ::testing::Test {
 protected:
  // The sink is attached before the test body runs, so an error reported from the first handler on
  // is recorded.
  void SetUp() override { process.AddSink(sink); }
  std::vector<std::string> Errors() const {
    std::vector<std::string> lines;
    for (const auto& l : sink->Lines())
      if (l.level == 'E') lines.push_back(l.channel + " " + l.source + " " + l.message);
    return lines;
  }
  // The order of these members matters: error is made from process in its initializer, so process
  // has to be declared first.
  ProcessTrace process;
  std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
  ErrorObject error = process.CreateObjectTrace("Quillmark", "StayUp").ErrorObject();
  asio::io_context loop{1};
};

TEST_F(EventLoopGuard, AHandlerThatThrowsIsReportedAndTheLoopGoesOn) {
  std::vector<int> ran;
  asio::post(loop, [&] { ran.push_back(1); });
  asio::post(loop, [&]() { throw Error(ErrorNumber::AbsentKey, "Subscript out of range"); });
  asio::post(loop, [&] { ran.push_back(2); });
  asio::post(loop, []() { throw std::logic_error("not an Error"); });
  // An int is not a std::exception, so this takes the path for unknown types, which has a fixed
  // message.
  asio::post(loop, []() { throw 42; });
  // The timer fires after the posted handlers have run, which shows that the loop still waits for
  // pending work after the throws.
  asio::steady_timer later(loop, std::chrono::milliseconds(20));
  later.async_wait([&](const asio::error_code&) { ran.push_back(3); });
  RunEventLoop(loop, error);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "every handler after the throwing ones ran";
  // An Error keeps its own number, here 9. Other exceptions are reported under 1003.
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "StayUp EventLoop 100 (9) Subscript out of range",
                          "StayUp EventLoop 100 (1003) not an Error",
                          "StayUp EventLoop 100 (1003) An exception of unknown type left a handler"}));
  EXPECT_TRUE(loop.stopped()) << "ended by running out of work, not by a throw";
}

TEST_F(EventLoopGuard, AStopEndsTheRunAndTimedRunsAreGuardedToo) {
  bool after = false;
  asio::post(loop, [&] { loop.stop(); });
  // Still queued when the stop takes effect. It runs in the timed run further down, which is why
  // after turns true there.
  asio::post(loop, [&] { after = true; });
  RunEventLoop(loop, error);
  EXPECT_FALSE(after);
  // A stopped io_context returns from a run at once until it is restarted.
  loop.restart();
  asio::post(loop, []() { throw std::runtime_error("in a drain"); });
  RunEventLoopFor(loop, error, std::chrono::milliseconds(50));
  EXPECT_TRUE(after);
  asio::post(loop, []() { throw std::runtime_error("in a poll"); });
  bool polled = false;
  asio::post(loop, [&] { polled = true; });
  // The timed run ended with no work left, which stops the context again, so the poll needs a
  // restart too.
  loop.restart();
  PollEventLoop(loop, error);
  EXPECT_TRUE(polled);
  EXPECT_EQ(Errors().size(), 2u);
}

}  // namespace
}  // namespace quillmark
