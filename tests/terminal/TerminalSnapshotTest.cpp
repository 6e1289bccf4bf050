// A session carried through a live upgrade: the snapshot's bytes are those
// the previous build writes and reads, and every state the running server
// can hold comes back as it was: the same model, the same screen drawn on
// reconnection, and the same bytes and replies for whatever comes next.

#include <gtest/gtest.h>

#include <cstring>

#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "net/Terminals.h"
#include "screen/Pages.h"
#include "support/HostPeer.h"
#include "support/SessionState.h"

namespace quillmark::testing {
namespace {

class SessionUpgrade : public TerminalFixture {
 protected:
  SessionUpgrade() {
    restoredRegistry.Initialize(&process, root, &config);
    term->Host(oldHost);
  }

  void Build(int32_t id) {
    TerminalFixture::Build(id);
    term->Host(oldHost);
  }

  // Written as the running server writes a session, after its ID.
  std::string Save(Terminal& session) {
    SnapshotWriter out;
    SnapshotCarrier carry(out);
    const Terminal::HostIndex hosts{[&](const IHost* host) -> int64_t { return host == oldHost.get() ? 0 : -1; },
                                    {}};
    session.Carry(carry, hosts);
    return out.Data();
  }

  // Read back as the next program does, into a registry of its own; the
  // restored session draws on `newClient` and answers `newHost`.
  void Restore(const std::string& data) {
    SnapshotReader in(data, {});
    restored = &restoredRegistry.Resume(term->ID(), in, [&](int64_t i) -> std::shared_ptr<IHost> {
      return i == 0 ? newHost : nullptr;
    });
    EXPECT_TRUE(in.AtEnd());
    restored->Client(&newClient);
    newClient.SetTerminal(restored);
  }

  std::shared_ptr<RecordingHost> oldHost = std::make_shared<RecordingHost>();
  std::shared_ptr<RecordingHost> newHost = std::make_shared<RecordingHost>();
  ScreenClient newClient{kRows, kCols};
  Terminals restoredRegistry;
  Terminal* restored = nullptr;
};

int64_t IntAt(const std::string& data, size_t at) {
  int64_t value = 0;
  std::memcpy(&value, data.data() + at, sizeof value);
  return value;
}

// The previous build's bytes for a session: advisory shown over a HeyYou
// prompt on page 7, a form on page 3, answering the host link of index 0.
TEST_F(SessionUpgrade, ReadsAndWritesThePreviousBuildsBytes) {
  SnapshotWriter old;
  old.Int(16), old.Int(40), old.Bool(false), old.Text("%027[?25h");
  old.Int(7);                        // the current page
  old.Bool(false), old.Bool(true);   // not locked, advisory shown
  old.Text("CHECK"), old.Text("127.0.0.12");
  const size_t ageAt = old.Data().size();
  old.Int(1500);                     // idle for 1.5 s
  old.Int(0);                        // the host link
  old.Int(16), old.Int(40), old.Int(2);
  old.Int(3), old.Int(1), old.Int(1), old.Bool(false), old.Int(2);
  old.Int(1), old.Int(0x43), old.Int(0x20), old.Int(5), old.Int(2), old.Int(3), old.Bool(true), old.Bool(false),
      old.Text("ab");
  old.Int(2), old.Int(1), old.Int(0), old.Int(4), old.Int(1), old.Int(1), old.Bool(false), old.Bool(false),
      old.Text("Name");
  old.Int(7), old.Int(-1), old.Int(0), old.Bool(true), old.Int(2);
  old.Int(9999), old.Int(1), old.Int(0x10), old.Int(5), old.Int(16), old.Int(1), old.Bool(true), old.Bool(false),
      old.Text("Name?");
  old.Int(9998), old.Int(3), old.Int(0), old.Int(4), old.Int(16), old.Int(6), old.Bool(true), old.Bool(true),
      old.Text("");

  Restore(old.Data());
  EXPECT_EQ(restored->Rows(), 16);
  EXPECT_EQ(restored->InitString(), "%027[?25h");
  EXPECT_EQ(restored->CurrentPage(), 7);
  EXPECT_EQ(restored->Mode(), Terminal::KeyMode::AdvisoryShown);
  EXPECT_FALSE(restored->KeyboardLocked());
  EXPECT_EQ(restored->AdvisoryText(), "CHECK");
  EXPECT_EQ(restored->LastAddress, "127.0.0.12");
  EXPECT_EQ(restored->CurrentHost(), newHost.get());
  const auto idle = std::chrono::steady_clock::now() - restored->LastTouched;
  EXPECT_GE(idle, std::chrono::milliseconds(1500));
  EXPECT_LT(idle, std::chrono::milliseconds(61500));
  ASSERT_EQ(restored->Pages().Count(), 2);
  Page& form = restored->Pages().Item(3);
  EXPECT_EQ(form.CurrentField(), 1);
  const Field& typed = form.Fields().Item(1);
  EXPECT_EQ(typed.Style(), 0x43);
  EXPECT_EQ(typed.Flags(), 0x20);
  EXPECT_EQ(typed.Length(), 5);
  EXPECT_EQ(typed.Row(), 2);
  EXPECT_EQ(typed.Col(), 3);
  EXPECT_TRUE(typed.Touched());
  EXPECT_EQ(typed.Value(), "ab");
  Page& prompt = restored->Pages().Item(7);
  EXPECT_TRUE(prompt.HeyYouActive());
  EXPECT_TRUE(prompt.Fields().Item(9998).FreshFocus());
  EXPECT_EQ(prompt.Fields().Item(9999).Value(), "Name?");

  // Written again byte for byte, the age grown by the time the test took.
  newHost.swap(oldHost);
  std::string again = Save(*restored);
  ASSERT_EQ(again.size(), old.Data().size());
  const int64_t age = IntAt(again, ageAt);
  EXPECT_GE(age, 1500);
  EXPECT_LT(age, 61500);
  std::memcpy(again.data() + ageAt, old.Data().data() + ageAt, sizeof age);
  EXPECT_EQ(again, old.Data());
}

// A step of a session's life: a host command string ("H..."), the host's
// abort ("<A>"), a key by name ("<F3>", "<Up>", "<Down>") or typed keys,
// in one read.
bool Apply(Terminal& session, ScreenClient& client, std::string_view step) {
  const auto trapped = [](auto&& f) {
    try {
      f();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (step.starts_with("H")) return trapped([&] { session.ParseHost(step); });
  if (step == "<A>") return trapped([&] {
      session.Initialized();
      session.CommitOutput();
    });
  // Keys as the connection takes a read: what is pending is dropped, each
  // key is trapped on its own, and all is committed after them.
  client.ClearOutputBuffer();
  bool ok = true;
  if (step == "<Up>") ok = trapped([&] { session.UpKey(); });
  else if (step == "<Down>") ok = trapped([&] { session.DownKey(); });
  else if (step.starts_with("<F")) ok = trapped([&] { session.FunctionKey(step[2] - '0'); });
  else
    for (size_t i = 0; i < step.size(); ++i) ok = trapped([&] { session.KeyPress(step.substr(i, 1)); }) && ok;
  client.Commit();
  return ok;
}

struct State {
  const char* name;
  int32_t id;
  std::vector<std::string> steps;
};

// Title, entry fields 1 and 2.
const std::string kForm = "Hf0003Tit" "i111C04" "i221C04";

const State kStates[] = {
    {"fresh and locked", 10, {}},
    {"free on a form", 10, {kForm}},
    {"a value half typed", 10, {kForm, "ab"}},
    {"locked by a reply", 10, {kForm, "ab", "\r"}},
    {"an advisory shown", 10, {kForm, "Ha15CHECK"}},
    {"an advisory that keeps the cursor", 10, {kForm, "HA05HELLO"}},
    {"a HeyYou prompt", 10, {kForm, "Hh45Name?_"}},
    {"a HeyYou answer half typed", 10, {kForm, "Hh45Name?_", "xy"}},
    {"a HeyYou prompt on a page no longer current", 10, {kForm, "Hh45Name?_", "Hs1i121C04"}},
    {"back on the page of the prompt", 10, {kForm, "Hh45Name?_", "Hs1i121C04", "Hs0"}},
    {"after z: no page, free", 10, {kForm, "Hz"}},
    {"after z: no page, locked", 10, {"Hz"}},
    {"after z: keys on the empty page", 10, {kForm, "Hz", "ab\t", "<F2>", "<Up>"}},
    {"after z: an advisory", 10, {kForm, "Hz", "HA05HELLO"}},
    {"after z: a page selected before it is defined", 10, {kForm, "Hz", "Hs3"}},
    {"after z: a page selected, then defined", 10, {kForm, "Hz", "Hs3", "Hi111C04"}},
    {"after a string that failed part-way", 10, {kForm, "Hd2i1"}},
    {"a password half typed", 10, {"Hi111K04", "ab"}},
    {"a right-justified value", 10, {"Hi111S04", "12"}},
    {"a transmit-on-entry field touched", 10, {"Hi111G04i211C04", "ab"}},
    {"after the host's abort", 10, {kForm, "ab", "<A>"}},
    {"drawing past the edges", 20, {"Hi1z1C04f2zz5BEYON", "Hh9Z" + std::string(42, 'P') + "_", "xy"}},
};

// What comes next, the same on both sides.
const char* const kNext[] = {"H", "ab", "\t", "<Down>", "<F3>", "\r", "H", "Hs0i311C04", "xy",
                             "\r", "Ha15CHECK", "\r", "Hh45Name?_", "q\r", "<A>", "Hz", "\r"};

TEST_F(SessionUpgrade, EveryStateComesBackAndGoesOnAlike) {
  for (const State& state : kStates) {
    SCOPED_TRACE(state.name);
    Build(state.id);
    for (const std::string& step : state.steps) Apply(*term, client, step);
    // What a failed string drew and never sent belongs to the connection,
    // which draws it with the next string that completes; the snapshot
    // holds the session only.
    client.ClearOutputBuffer();
    Restore(Save(*term));
    ASSERT_EQ(SessionState(*restored), SessionState(*term));
    ASSERT_EQ(RedrawnScreen(*restored), RedrawnScreen(*term));
    Drawn();
    newClient.TakeCommitted();
    oldHost->replies.clear();
    for (const char* next : kNext) {
      SCOPED_TRACE(next);
      ASSERT_EQ(Apply(*restored, newClient, next), Apply(*term, client, next));
      ASSERT_EQ(newClient.TakeCommitted(), Drawn());
      ASSERT_EQ(newHost->replies, oldHost->replies);
      ASSERT_EQ(SessionState(*restored), SessionState(*term));
      oldHost->replies.clear();
      newHost->replies.clear();
    }
    restoredRegistry.Remove(state.id);
  }
}

}  // namespace
}  // namespace quillmark::testing
