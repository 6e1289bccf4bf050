// The input parser: plain characters, escape sequences within and across
// reads, keys sharing a read, the escape timer, telnet commands and the
// bound on pending data.

#include "client/VT100Input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/Keymap.h"
#include "client/VT100.h"
#include "common/Error.h"
#include "common/EventLoop.h"
#include "common/Trace.h"
#include "common/modGlobal.h"

namespace quillmark::testing {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The tests play the part of the connection. Feed hands a chunk to the parser as one read, the
// parser calls back into a Recorder, and Take returns and clears what was raised since the last
// Take. An unfinished sequence stays in PendingSequence until later input completes it or it is
// discarded, by a timer among other causes. That timer runs on the shared event loop, which moves
// only when a test calls RunLoop. Discards are seen through the trace lines kept by the memory
// sink.
class Recorder : public VT100Events {
 public:
  void mobjVT100_evtFunctionKey(int32_t n) override { events.push_back("F" + std::to_string(n)); }
  void mobjVT100_evtKeyPress(std::string_view c) override { events.push_back("K:" + std::string(c)); }
  void mobjVT100_evtUpKey() override { events.push_back("Up"); }
  void mobjVT100_evtDownKey() override { events.push_back("Down"); }
  void mobjVT100_evtLeftKey() override { events.push_back("Left"); }
  void mobjVT100_evtRightKey() override { events.push_back("Right"); }
  Strings Take() { return std::exchange(events, {}); }
  Strings events;
};

// Takes the encoded form, so a discarded ESC [ is passed as %027[.
std::string Discarded(std::string_view shown) {
  return "!!! The following escaped data is being discarded [" + std::string(shown) + "] !!!!";
}

class VT100InputTest : public ::testing::Test {
 protected:
  // The keymap is filled before Start hands it to the parser. Tests that change a key afterwards
  // call Start again for a new parser.
  VT100InputTest() {
    process.AddSink(sink);
    keymap->ID("VT220");
    keymap->LoadVT220Table();
    Start();
  }
  // The parser goes first, then poll runs whatever handlers its end left ready, so that nothing of
  // this test remains in the shared loop for the next one. poll does not wait.
  ~VT100InputTest() override {
    vt100.reset();
    EventLoop().restart();
    EventLoop().poll();
  }
  void Start() {
    vt100 = std::make_unique<VT100>();
    vt100->Initialize(&process, root, keymap, &events);
  }
  void Feed(std::string_view chunk) { vt100->InputBuffer(chunk); }
  static void RunLoop(std::chrono::milliseconds d) {
    // A loop that has run out of work stays stopped, and run_for would return at once without
    // this.
    EventLoop().restart();
    EventLoop().run_for(d);
  }
  Strings Lines(char level, std::string_view source) const {
    Strings out;
    for (const auto& l : sink->Lines())
      if (l.level == level && l.source == source) out.push_back(l.message);
    return out;
  }
  Strings VT100Lines() const {
    Strings out;
    for (const auto& l : sink->Lines())
      if (l.source == "ProcessESCSeq" || l.source == "EndESCSeq" || l.source == "InputBuffer" ||
          l.source == "ParseESCseq")
        out.push_back(l.message);
    return out;
  }

  // Order matters here: root is created from process, and vt100, which is given pointers to
  // process and events, comes last so that it would be destroyed before them.
  ProcessTrace process;
  std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
  ObjectTrace root = process.CreateObjectTrace("Quillmark", "Telnet");
  std::shared_ptr<Keymap> keymap = std::make_shared<Keymap>();
  Recorder events;
  std::unique_ptr<VT100> vt100;
};

const std::string kEsc = "\x1b";

TEST_F(VT100InputTest, PlainCharactersAreKeyPresses) {
  Feed("abc");
  EXPECT_EQ(events.Take(), (Strings{"K:a", "K:b", "K:c"}));
  // Plain keys leave no trace line at all, at any level.
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_EQ(vt100->PendingSequence(), "");
}

TEST_F(VT100InputTest, WholeSequencesInOneRead) {
  // A NUL outside a sequence is a key press, but inside one it is skipped: ESC NUL [ NUL A is
  // still Up. These strings need explicit lengths, as a plain literal would end at the first NUL.
  struct Case {
    std::string chunk;
    Strings events;
  } cases[] = {
      {kEsc + "[A", {"Up"}},
      {kEsc + "[B", {"Down"}},
      {kEsc + "[C", {"Right"}},
      {kEsc + "[D", {"Left"}},
      {kEsc + "OP", {"F1"}},
      {kEsc + "OS", {"F4"}},
      {kEsc + "[17~", {"F6"}},
      {kEsc + "[29~", {"F16"}},
      {kEsc + "[34~", {"F20"}},
      {"x" + kEsc + "[A", {"K:x", "Up"}},
      {std::string("\r\0", 2), {"K:\r", std::string("K:\0", 3)}},
      {kEsc + std::string("\0[\0A", 4), {"Up"}},
  };
  // One parser serves all the cases, so a leftover from one would spoil the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(EncodeEscapes(c.chunk));
    Feed(c.chunk);
    EXPECT_EQ(events.Take(), c.events);
    EXPECT_EQ(vt100->PendingSequence(), "");
  }
  // Running past the half second shows that completed sequences leave no timer behind to report a
  // discard.
  RunLoop(600ms);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
}

TEST_F(VT100InputTest, MatchedSequenceIsTracedAndLeavesNothingPending) {
  Feed(kEsc + "[A");
  EXPECT_EQ(events.Take(), Strings{"Up"});
  EXPECT_EQ(Lines('2', "ProcessESCSeq"), Strings{"Buffer: [%027[A]"});
  RunLoop(600ms);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
}

TEST_F(VT100InputTest, SequenceSplitOverReads) {
  Feed(kEsc);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(vt100->PendingSequence(), kEsc);
  Feed("[");
  Feed("A");
  EXPECT_EQ(events.Take(), Strings{"Up"});
  // Each read traces the whole pending buffer again, not just the new bytes, so three reads give
  // three growing lines.
  EXPECT_EQ(Lines('2', "ProcessESCSeq"), (Strings{"Buffer: [%027]", "Buffer: [%027[]", "Buffer: [%027[A]"}));
  RunLoop(600ms);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
}

TEST_F(VT100InputTest, LoneEscapeIsDiscardedAfterHalfASecond) {
  Feed(kEsc);
  RunLoop(300ms);
  EXPECT_EQ(vt100->PendingSequence(), kEsc);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
  // 300 ms is short of the half second and 700 ms in total is past it.
  RunLoop(400ms);
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027")});
  EXPECT_EQ(vt100->PendingSequence(), "");
  EXPECT_TRUE(events.Take().empty());
  // Idle again: plain characters are keys.
  Feed("q");
  EXPECT_EQ(events.Take(), Strings{"K:q"});
}

TEST_F(VT100InputTest, TimeoutCountsFromTheFirstCharacter) {
  Feed(kEsc);
  RunLoop(300ms);
  Feed("[");
  // Now 600 ms have passed since ESC but only 300 since the bracket. The discard shows that later
  // bytes do not restart the timer, and the A that follows is then an ordinary key.
  RunLoop(300ms);
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027[")});
  Feed("A");
  EXPECT_EQ(events.Take(), Strings{"K:A"});
}

// Reads are not keystrokes: keys sharing a read are all raised.
TEST_F(VT100InputTest, KeysSharingAReadAreAllRaised) {
  struct Case {
    std::string chunk;
    Strings events;
  } cases[] = {
      {kEsc + "[Ay", {"Up", "K:y"}},
      {kEsc + "[A" + kEsc + "[B", {"Up", "Down"}},
      {kEsc + "[B12", {"Down", "K:1", "K:2"}},
      {kEsc + "[29~ab", {"F16", "K:a", "K:b"}},
      {kEsc + "OPx" + kEsc + "[D" + kEsc + "OQ", {"F1", "K:x", "Left", "F2"}},
      {kEsc + "[Cz" + kEsc + "[", {"Right", "K:z"}},
  };
  // The case with the unfinished tail must stay last, since its pending bytes would otherwise meet
  // the next case's input.
  for (const auto& c : cases) {
    SCOPED_TRACE(EncodeEscapes(c.chunk));
    Feed(c.chunk);
    EXPECT_EQ(events.Take(), c.events);
  }
  // Only the last case's tail is left, and it times out.
  EXPECT_EQ(vt100->PendingSequence(), kEsc + "[");
  RunLoop(600ms);
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027[")});
}

// What follows a key in the same read is new input: typed characters there
// (perhaps into a password field) are not escape data and stay out of the
// parser's trace.
TEST_F(VT100InputTest, CharactersAfterAKeyStayOutOfTheTrace) {
  Feed(kEsc + "[B1234");
  EXPECT_EQ(events.Take(), (Strings{"Down", "K:1", "K:2", "K:3", "K:4"}));
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.text.find("1234"), std::string::npos) << line.text;
  // The traced buffer ends with the matched key, so the digits behind it are not included.
  EXPECT_EQ(Lines('2', "ProcessESCSeq"), Strings{"Buffer: [%027[B]"});
}

TEST_F(VT100InputTest, NewEscapeDiscardsAStaleSequence) {
  Feed(kEsc + "[");
  Feed(kEsc + "[B");
  // The new ESC discards the old bytes at once, without waiting for the timer.
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027[")});
  EXPECT_EQ(events.Take(), Strings{"Down"});
  EXPECT_EQ(vt100->PendingSequence(), "");
  // The new sequence's own timer: nothing more is discarded.
  RunLoop(600ms);
  // Still one discard: neither the old sequence's timer nor the new one's reports again.
  EXPECT_EQ(Lines('1', "EndESCSeq").size(), 1u);
}

TEST_F(VT100InputTest, StaleSequenceDiscardedThenAPlainRunIsNotLost) {
  Feed(kEsc + "[");
  Feed("x" + kEsc + "[A");
  // "x" joins the pending data, the ESC after it starts a new sequence.
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027[x")});
  EXPECT_EQ(events.Take(), Strings{"Up"});
}

TEST_F(VT100InputTest, PlainCharactersJoinAPendingSequence) {
  Feed(kEsc + "[");
  Feed("z");
  EXPECT_TRUE(events.Take().empty());
  // No key of the table begins with ESC [z, yet the bytes are held until the timer ends rather
  // than given up at once.
  EXPECT_EQ(vt100->PendingSequence(), kEsc + "[z");
  RunLoop(600ms);
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027[z")});
}

TEST_F(VT100InputTest, PendingEscapeCompletedThenAnotherKey) {
  Feed(kEsc);
  Feed("[A" + kEsc + "[B");
  EXPECT_EQ(events.Take(), (Strings{"Up", "Down"}));
  EXPECT_EQ(vt100->PendingSequence(), "");
  RunLoop(600ms);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
}

TEST_F(VT100InputTest, TelnetCommandsAtTheStartAreSkipped) {
  // A command such as FF FB 01 is dropped as three bytes, and one cut short raises nothing. After
  // a typed character FF is a key. The literals are split because \x01 would otherwise take in the
  // hex letters that follow it.
  struct Case {
    std::string chunk;
    Strings events;
  } cases[] = {
      {"\xFF\xFB\x01" "abc", {"K:a", "K:b", "K:c"}},
      {"\xFF\xFB\x01\xFF\xFD\x03" "a", {"K:a"}},
      {"\xFF\xFB", {}},
      {"\xFF\xFB\x01" + kEsc + "[A", {"Up"}},
      {"a\xFF" "b", {"K:a", "K:\xFF", "K:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EncodeEscapes(c.chunk));
    Feed(c.chunk);
    EXPECT_EQ(events.Take(), c.events);
  }
}

TEST_F(VT100InputTest, WithoutTelnetEveryByteIsTyped) {
  // An SSH link carries no telnet: 255 at the start is a key like any other.
  vt100->SkipTelnetCommands(false);
  Feed("\xFF\xFB\x01" "a");
  EXPECT_EQ(events.Take(), (Strings{"K:\xFF", "K:\xFB", "K:\x01", "K:a"}));
}

TEST_F(VT100InputTest, TelnetCommandSkippedWhileASequenceIsPending) {
  Feed(kEsc + "[");
  // The three command bytes are dropped before the rest joins the pending ESC [, which A then
  // completes as Up.
  Feed("\xFF\xFB\x01" "A");
  EXPECT_EQ(events.Take(), Strings{"Up"});
}

TEST_F(VT100InputTest, EarlierKeyWinsWhereTwoShareAValue) {
  // Up and F3 now share one value. Up wins although its index in Keymap is higher than F3's, so
  // the order meant here is the parser's own, not that of the indexes.
  keymap->F3Key("%027[A");
  Start();
  Feed(kEsc + "[A");
  Feed(kEsc + "[Ax");
  EXPECT_EQ(events.Take(), (Strings{"Up", "Up", "K:x"}));
}

TEST_F(VT100InputTest, LongestKeyAtTheStartWins) {
  keymap->F5Key("%027[1");
  Start();
  // "ESC [ 1 7 ~" is F6, not F5 followed by "7~".
  Feed(kEsc + "[17~");
  Feed(kEsc + "[1x");
  EXPECT_EQ(events.Take(), (Strings{"F6", "F5", "K:x"}));
}

TEST_F(VT100InputTest, PendingDataIsBounded) {
  // ESC and the filler make exactly kMaxPending bytes, which is still allowed. One more byte
  // discards everything, itself included, without waiting for the timer.
  const std::string fits = kEsc + std::string(VT100Input::kMaxPending - 1, 'x');
  Feed(fits);
  EXPECT_EQ(vt100->PendingSequence(), fits);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
  Feed("y");
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded(EncodeEscapes(fits + "y"))});
  EXPECT_EQ(vt100->PendingSequence(), "");
  // When a single read goes over the bound, its remaining characters are dropped with the sequence
  // and are not raised as keys.
  Feed(kEsc + std::string(200, 'q'));
  EXPECT_EQ(Lines('1', "EndESCSeq").size(), 2u);
  EXPECT_EQ(vt100->PendingSequence(), "");
  EXPECT_TRUE(events.Take().empty());
  RunLoop(600ms);
  EXPECT_EQ(Lines('1', "EndESCSeq").size(), 2u);
}

TEST_F(VT100InputTest, DestroyedWhileASequenceIsPending) {
  Feed(kEsc);
  // The timer is still waiting when the parser goes. Running the loop past its time shows that it
  // neither reaches the destroyed object nor reports a discard.
  vt100.reset();
  RunLoop(600ms);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
}

TEST_F(VT100InputTest, FailingHandlerStopsTheRead) {
  // Records the key before throwing, so b appears in the list and the missing c shows where the
  // read stopped.
  struct Throwing : Recorder {
    void mobjVT100_evtKeyPress(std::string_view c) override {
      Recorder::mobjVT100_evtKeyPress(c);
      if (c == "b") throw Error(5, "boom");
    }
  } throwing;
  vt100 = std::make_unique<VT100>();
  vt100->Initialize(&process, root, keymap, &throwing);
  // The error does not reach the caller: InputBuffer catches it and reports it in the trace at
  // level E, with the number and text it was thrown with.
  vt100->InputBuffer("abc");
  EXPECT_EQ(throwing.Take(), (Strings{"K:a", "K:b"}));
  Strings reports;
  for (const auto& l : sink->Lines())
    if (l.level == 'E') reports.push_back(l.source + ": " + l.message);
  EXPECT_EQ(reports, Strings{"InputBuffer: 100 (5) boom"});
}

}  // namespace
}  // namespace quillmark::testing
