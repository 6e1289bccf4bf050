// The pump over a transport that says what the test tells it to: the
// handshake's outcome comes once, with its kind and words; a link that is up
// reads, counts and writes through the transport; the outbox is bounded; a
// close drains before the transport shuts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Asio.h"
#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "link/LinkPump.h"
#include "support/RunUntil.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::RunUntil;

// What the transport answers, and what it saw.
struct Script {
  // The default leaves the handshake unfinished, so a pump given an untouched script waits until
  // its time limit passes or it is closed.
  LinkTransport::Progress handshake = LinkTransport::Progress::Again;
  HandshakeResult failure;
  std::string explain;
  // While this is false, Write takes nothing and answers Again, which leaves the bytes in the
  // pump's outbox.
  bool room = true;
  std::string written;
  bool shut = false;
  // A count rather than a flag, so that a second teardown of the same link would fail the test.
  int teardowns = 0;
};

// Keeps a reference to the test's Script, which must outlive the pump. The tests declare the
// script before the Pumped, so it is destroyed after it.
class FakeTransport final : public LinkTransport {
 public:
  explicit FakeTransport(Script& script) : script_(script) {}
  std::string_view Name() const override { return "fake"; }
  void Start(int fd) override { fd_ = fd; }
  Progress Handshake(HandshakeResult& failure) override {
    if (script_.handshake == Progress::Failed) failure = script_.failure;
    return script_.handshake;
  }
  // Takes at most 256 bytes a call. Zero from recv means the peer has closed and becomes Gone; a
  // negative result, such as nothing to read yet, becomes Idle like a successful read.
  Input Receive(Receiver& to) override {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return Input::Gone;
    if (n > 0) to.Received(std::string_view(buffer, static_cast<size_t>(n)));
    return Input::Idle;
  }
  // All or nothing: with room it takes the whole of data and reports its full size, so partial
  // writes are not played here.
  Written Write(std::string_view data) override {
    if (!script_.room) return {Written::Kind::Again};
    script_.written.append(data);
    return {Written::Kind::Wrote, data.size()};
  }
  bool WantsWrite() const override { return false; }
  // Answers true only for an empty outbox. The flag is set on any call, even with output still
  // waiting, so it does not prove a drain by itself; the size of written does.
  bool Shut(bool outboxEmpty) override {
    script_.shut = true;
    return outboxEmpty;
  }
  void Teardown(Descriptor& descriptor) override {
    ++script_.teardowns;
    asio::error_code ignored;
    descriptor.close(ignored);
  }
  void Explain(HandshakeResult& failure) const override { failure.detail += script_.explain; }

 private:
  Script& script_;
  int fd_ = -1;
};

// A link over an accepted loopback connection, and its client.
struct Pumped {
  // Port 0 lets the kernel choose a free port. The blocking connect returns before accept is
  // called because the listening socket's backlog completes it, so one thread can do both ends.
  Pumped(Script& script, std::chrono::milliseconds limit) : client(EventLoop()) {
    asio::ip::tcp::acceptor acceptor(EventLoop(), {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    link = std::make_shared<LinkPump>(acceptor.accept(), std::make_unique<FakeTransport>(script));
    // Every call is appended, so an outcome that came twice would show as two results. The
    // callback holds this, so a Pumped must stay where it was built.
    link->Handshake(limit, [this](const HandshakeResult& result) { results.push_back(result); });
  }
  asio::ip::tcp::socket client;
  std::shared_ptr<LinkPump> link;
  std::vector<HandshakeResult> results;
};

using Kind = HandshakeResult::Kind;

TEST(LinkPump, AHandshakeEndsOnceWithItsKindAndWords) {
  struct Case {
    const char* name;
    LinkTransport::Progress handshake;
    HandshakeResult failure;
    bool closeAtOnce;
    Kind kind;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"up", LinkTransport::Progress::Done, {}, false, Kind::Up, ""},
      {"refused", LinkTransport::Progress::Failed, {Kind::Refused, "too many keys refused"}, false, Kind::Refused,
       "too many keys refused; explained"},
      {"out of time", LinkTransport::Progress::Again, {}, false, Kind::TimedOut,
       "the handshake did not finish within 0 s; explained"},
      {"closed", LinkTransport::Progress::Again, {}, true, Kind::Closed, "closed; explained"},
  };
  // Each case gets its own script and link. The three failing cases expect the transport's ";
  // explained" after the words of the failure, whoever worded it: the transport, the time limit or
  // the close.
  for (const Case& c : cases) {
    Script script;
    script.handshake = c.handshake;
    script.failure = c.failure;
    script.explain = "; explained";
    // The limit is shorter than a second, and the timeout text counts whole seconds: 100 ms
    // appears as "within 0 s".
    Pumped pumped(script, 100ms);
    // Close comes before the loop has run, while the handshake is still pending, and must itself
    // produce the outcome.
    if (c.closeAtOnce) pumped.link->Close();
    ASSERT_TRUE(RunUntil([&] { return !pumped.results.empty(); }, 3s)) << c.name;
    // The predicate is never true, so the loop runs the full 150 ms. That outlasts the 100 ms
    // limit, so a timer still armed after an earlier outcome would be caught.
    RunUntil([] { return false; }, 150ms);  // no second outcome comes
    ASSERT_EQ(pumped.results.size(), 1u) << c.name;
    EXPECT_EQ(pumped.results[0].kind, c.kind) << c.name;
    EXPECT_EQ(pumped.results[0].detail, c.detail) << c.name;
    EXPECT_EQ(pumped.link->Connected(), c.kind == Kind::Up) << c.name;
    EXPECT_EQ(script.teardowns, c.kind == Kind::Up ? 0 : 1) << c.name;
    EXPECT_EQ(pumped.link->Transport(), "fake") << c.name;
  }
}

TEST(LinkPump, ALinkThatIsUpReadsCountsWritesAndDrainsBeforeItShuts) {
  Script script;
  script.handshake = LinkTransport::Progress::Done;
  Pumped pumped(script, 1000ms);
  ASSERT_TRUE(RunUntil([&] { return pumped.link->Connected(); }, 3s));
  std::string read;
  pumped.link->OnReceive = [&] { read += pumped.link->Read(); };
  // The counter may already hold bytes from other tests, so the difference is compared and not the
  // total.
  const uint64_t countedBefore = Counters().bytesFromTerminals;
  asio::write(pumped.client, asio::buffer(std::string("12345")));
  ASSERT_TRUE(RunUntil([&] { return read.size() == 5; }, 3s));
  EXPECT_EQ(read, "12345");
  EXPECT_EQ(Counters().bytesFromTerminals - countedBefore, 5u);

  // A peer without room: the outbox holds what waits, up to its bound.
  script.room = false;
  const std::string block(1 << 20, 'x');
  // Queues blocks of 1 MiB while another still fits. The outbox ends exactly full as long as the
  // bound is a multiple of 1 MiB, which the check of the written size below relies on.
  for (size_t queued = 0; queued + block.size() <= Socket::kMaxPendingOutput; queued += block.size())
    pumped.link->Send(block);
  // With the outbox full, a single byte more must throw instead of being dropped silently.
  EXPECT_THROW(pumped.link->Send("y"), std::exception);
  EXPECT_TRUE(script.written.empty());

  // Room again: the close writes everything, then the transport shuts.
  script.room = true;
  pumped.link->Close();
  ASSERT_TRUE(RunUntil([&] { return script.teardowns == 1; }, 3s));
  EXPECT_TRUE(script.shut);
  // Equal to the bound: everything accepted was written, and the refused "y" left no trace.
  EXPECT_EQ(script.written.size(), Socket::kMaxPendingOutput);
  EXPECT_FALSE(pumped.link->Connected());
  EXPECT_THROW(pumped.link->Send("z"), std::exception);
}

}  // namespace
}  // namespace quillmark
