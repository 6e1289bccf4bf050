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

class Recorder : public VT100Events {
 public:
  void mobjVT100_evtFunctionKey(int32_t n) override { events.push_back("F" + std::to_string(n)); }
  void mobjVT100_evtKeyPress(std::string_view c) override { events.push_back("K:" + std::string(c)); }
  void mobjVT100_evtUpKey() override { events.push_back("Up"); }
  void mobjVT100_evtDownKey() override { events.push_back("Down"); }
  void mobjVT100_evtLeftKey() override { events.push_back("Left"); }
  void mobjVT100_evtRightKey() override { events.push_back("Right"); }
  char SecretMask() override { return mask; }
  Strings Take() { return std::exchange(events, {}); }
  Strings events;
  char mask = '\0';  // while set, typing is secret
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
  Feed("12");
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(vt100->PendingSequence(), kEsc + "[12");
  // A final byte completes it: no key of the keymap, so it goes at once.
  Feed("z");
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(vt100->PendingSequence(), "");
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027[12z")});
  RunLoop(600ms);
  EXPECT_EQ(Lines('1', "EndESCSeq").size(), 1u);
}

TEST_F(VT100InputTest, PendingEscapeCompletedThenAnotherKey) {
  Feed(kEsc);
  Feed("[A" + kEsc + "[B");
  EXPECT_EQ(events.Take(), (Strings{"Up", "Down"}));
  EXPECT_EQ(vt100->PendingSequence(), "");
  RunLoop(600ms);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
}

// Keys the keymap does not know end where the grammar says and take
// nothing with them: what follows in the read is keys.
TEST_F(VT100InputTest, UnknownKeysAreDroppedAtOnceAndWhatFollowsIsKeys) {
  struct Case {
    std::string chunk;
    std::string discarded;
    Strings events;
  } cases[] = {
      {kEsc + "[2~4711", "%027[2~", {"K:4", "K:7", "K:1", "K:1"}},            // Insert
      {kEsc + "[3~x", "%027[3~", {"K:x"}},                                   // Delete
      {kEsc + "[H12", "%027[H", {"K:1", "K:2"}},                             // Home
      {kEsc + "[1~a", "%027[1~", {"K:a"}},                                   // Home, VT220
      {kEsc + "[5~\r", "%027[5~", {"K:\r"}},                                 // PgUp
      {kEsc + "[15~9", "%027[15~", {"K:9"}},                                 // F5 as xterm sends it
      {kEsc + "[1;5A7", "%027[1;5A", {"K:7"}},                               // Ctrl-Up
      {kEsc + "[?1 q8", "%027[?1 q", {"K:8"}},                               // intermediate byte
      {kEsc + "OHb", "%027OH", {"K:b"}},                                     // Home, application mode
      {kEsc + "O~c", "%027O~", {"K:c"}},
      {kEsc + "x42", "%027", {"K:x", "K:4", "K:2"}},                         // Esc, then x: nothing lost
      {kEsc + "4711", "%027", {"K:4", "K:7", "K:1", "K:1"}},
      {kEsc + "\r5", "%027", {"K:\r", "K:5"}},
      {kEsc + "]0", "%027", {"K:]", "K:0"}},                                 // a scanner's prefix
      {kEsc + "[2~" + kEsc + "[A9", "%027[2~", {"Up", "K:9"}},
      {kEsc + kEsc + "[B", "%027", {"Down"}},                                // Esc, then Down
      {"12" + kEsc + "[3~34", "%027[3~", {"K:1", "K:2", "K:3", "K:4"}},
      {kEsc + std::string("[\0" "2\0~", 5) + "6", "%027[2~", {"K:6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EncodeEscapes(c.chunk));
    sink->Clear();
    Feed(c.chunk);
    EXPECT_EQ(events.Take(), c.events);
    EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded(c.discarded)});
    EXPECT_EQ(vt100->PendingSequence(), "");
  }
  RunLoop(600ms);
  EXPECT_EQ(Lines('1', "EndESCSeq").size(), 1u);  // the last case's, nothing later
}

// The same keys with the reads cut anywhere inside the sequence.
TEST_F(VT100InputTest, UnknownKeysSplitOverReads) {
  struct Case {
    Strings reads;
    std::string discarded;
    Strings events;
  } cases[] = {
      {{kEsc, "[2~4711"}, "%027[2~", {"K:4", "K:7", "K:1", "K:1"}},
      {{kEsc + "[", "2~4711"}, "%027[2~", {"K:4", "K:7", "K:1", "K:1"}},
      {{kEsc + "[2", "~", "4711"}, "%027[2~", {"K:4", "K:7", "K:1", "K:1"}},
      {{kEsc + "[2~", "4", "711"}, "%027[2~", {"K:4", "K:7", "K:1", "K:1"}},
      {{kEsc + "O", "H1"}, "%027OH", {"K:1"}},
      // An ESC that ends a read, and the next read is not a sequence: Esc.
      {{kEsc, "4711"}, "%027", {"K:4", "K:7", "K:1", "K:1"}},
      {{kEsc, "x"}, "%027", {"K:x"}},
      // The NUL decides nothing, and outside a sequence it is a key.
      {{kEsc, std::string("\0q", 2)}, "%027", {std::string("K:\0", 3), "K:q"}},
      {{kEsc, std::string("\0[A", 3)}, "", {"Up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EncodeEscapes(c.reads[0] + "|" + c.reads[1]));
    sink->Clear();
    for (const auto& read : c.reads) Feed(read);
    EXPECT_EQ(events.Take(), c.events);
    EXPECT_EQ(Lines('1', "EndESCSeq"), c.discarded.empty() ? Strings{} : Strings{Discarded(c.discarded)});
    EXPECT_EQ(vt100->PendingSequence(), "");
  }
}

TEST_F(VT100InputTest, IncompleteSequencesStillWaitHalfASecond) {
  for (const std::string& chunk : {kEsc + "[12", kEsc + "[1;", kEsc + "[ ", kEsc + "O", kEsc + "[\t5"}) {
    SCOPED_TRACE(EncodeEscapes(chunk));
    sink->Clear();
    Feed(chunk);
    EXPECT_EQ(vt100->PendingSequence(), chunk);
    EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
    RunLoop(600ms);
    EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded(EncodeEscapes(chunk))});
    EXPECT_TRUE(events.Take().empty());
  }
}

// A stored keymap may hold values outside the grammar: while the pending
// data is the start of one, it is not complete.
TEST_F(VT100InputTest, TheStartOfAKeymapValueGoesOnCollecting) {
  keymap->F21Key("%027XY");
  keymap->F22Key("%027[2~!");
  Start();
  Feed(kEsc + "XY");
  Feed(kEsc);
  Feed("X");
  Feed("Y");
  Feed(kEsc + "[2~!");
  EXPECT_EQ(events.Take(), (Strings{"F21", "F21", "F22"}));
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
  // Once it is no key's start, the grammar decides, and the rest is keys.
  Feed(kEsc + "XZ");
  Feed(kEsc + "[2~5");
  EXPECT_EQ(events.Take(), (Strings{"K:Z", "K:5"}));
  EXPECT_EQ(Lines('1', "EndESCSeq"), (Strings{Discarded("%027X"), Discarded("%027[2~")}));
}

// While a password field has the cursor, the parser's lines show every byte
// after the ESC as the mask, but for a [ or O right after it.
TEST_F(VT100InputTest, SecretTypingIsMaskedInTheParsersLines) {
  struct Case {
    Strings reads;
    Strings buffers;    // level 2
    Strings discarded;  // level 1
    Strings events;
  } cases[] = {
      {{kEsc + "Tr0ub4d"}, {"Buffer: [%027]"}, {Discarded("%027")},
       {"K:T", "K:r", "K:0", "K:u", "K:b", "K:4", "K:d"}},
      {{kEsc, "Tr0ub4d"}, {"Buffer: [%027]"}, {Discarded("%027")},
       {"K:T", "K:r", "K:0", "K:u", "K:b", "K:4", "K:d"}},
      {{kEsc + "[12x9"}, {"Buffer: [%027[###]"}, {Discarded("%027[###")}, {"K:9"}},
      {{kEsc + "[", "O"}, {"Buffer: [%027[]", "Buffer: [%027[#]"}, {Discarded("%027[#")}, {}},
      {{kEsc + "OxO"}, {"Buffer: [%027O#]"}, {Discarded("%027O#")}, {"K:O"}},
      {{kEsc + "X[7"}, {"Buffer: [%027]"}, {Discarded("%027")}, {"K:X", "K:[", "K:7"}},
      {{kEsc + "[A"}, {"Buffer: [%027[#]"}, {}, {"Up"}},
      {{kEsc + "[A7"}, {"Buffer: [%027[#]"}, {}, {"Up", "K:7"}},
      {{kEsc + "[" + std::string(70, '1')}, {"Buffer: [%027[" + std::string(70, '#') + "]"},
       {Discarded("%027[" + std::string(70, '#'))}, {}},
  };
  for (int level = 0; level <= 3; ++level) {
    for (const auto& c : cases) {
      SCOPED_TRACE(EncodeEscapes(c.reads[0]) + " level " + std::to_string(level));
      sink->Clear();
      process.SetLevel(level);
      events.mask = '#';
      for (const auto& read : c.reads) Feed(read);
      EXPECT_EQ(events.Take(), c.events);
      EXPECT_EQ(Lines('2', "ProcessESCSeq"), level >= 2 ? c.buffers : Strings{});
      EXPECT_EQ(Lines('1', "EndESCSeq"), level >= 1 ? c.discarded : Strings{});
      EXPECT_EQ(vt100->PendingSequence(), "");
    }
  }
}

// What was typed into the field stays masked when the timer ends it later,
// whatever field has the cursor then.
TEST_F(VT100InputTest, MaskFollowsTheBytesToTheTimeout) {
  events.mask = '#';
  Feed(kEsc + "[12");
  events.mask = '\0';
  RunLoop(600ms);
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded("%027[##")});
  // A sequence typed outside the field is shown as it is.
  Feed(kEsc + "[12");
  RunLoop(600ms);
  EXPECT_EQ(Lines('1', "EndESCSeq"), (Strings{Discarded("%027[##"), Discarded("%027[12")}));
}

// The parser knows no telnet: on a link without the telnet stage (SSH) a
// 255 is a typed byte wherever it stands.
TEST_F(VT100InputTest, TelnetCommandBytesAreTypedBytes) {
  Feed("\xFF\xFB\x01" "a");
  EXPECT_EQ(events.Take(), (Strings{"K:\xFF", "K:\xFB", "K:\x01", "K:a"}));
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

// A sequence begun before a live upgrade ends in the successor's parser as
// it would have in the predecessor's, also where a key seen (Esc, here)
// may yet grow.
TEST_F(VT100InputTest, AResumedSequenceEndsAsItWouldHave) {
  keymap->F5Key("%027[1");
  keymap->F7Key("%027");
  Start();
  const struct {
    std::string before, after;
  } cases[] = {
      {kEsc + "[", "x"},   {kEsc + "[", "17~"}, {kEsc + "[", "A"}, {kEsc + "[", "1x"},
      {kEsc + "[", "1"},   {kEsc + "[2", "0~"}, {kEsc + "[2", "~z"}, {kEsc + "[", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + "|" + c.after);
    Start();
    Feed(c.before + c.after);
    const Strings straight = events.Take();
    const std::string left = vt100->PendingSequence();
    Start();
    Feed(c.before);
    const std::string pending = vt100->PendingSequence();
    ASSERT_FALSE(pending.empty());
    const Strings early = events.Take();
    Start();
    vt100->ResumePending(pending);
    Feed(c.after);
    Strings resumed = early;
    for (std::string& e : events.Take()) resumed.push_back(e);
    EXPECT_EQ(resumed, straight);
    EXPECT_EQ(vt100->PendingSequence(), left);
  }
}

TEST_F(VT100InputTest, PendingDataIsBounded) {
  // Parameter bytes never complete a sequence, however many come.
  const std::string fits = kEsc + "[" + std::string(VT100Input::kMaxPending - 2, '1');
  Feed(fits);
  EXPECT_EQ(vt100->PendingSequence(), fits);
  EXPECT_TRUE(Lines('1', "EndESCSeq").empty());
  Feed("2");
  EXPECT_EQ(Lines('1', "EndESCSeq"), Strings{Discarded(EncodeEscapes(fits + "2"))});
  EXPECT_EQ(vt100->PendingSequence(), "");
  Feed(kEsc + "[" + std::string(200, '5'));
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
