// The drawing client: every IClient operation reaches the writer operation
// of the same name with the same arguments, and once a connection has given
// up its writer a late draw is a reported error, not a crash.

#include "client/DrawingClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/Error.h"

namespace quillmark {
namespace {

// A drawing client with no connection behind it: it makes its own writer, so whatever a test draws
// collects in that writer's output buffer, where it can be compared byte for byte.
class Drawn final : public DrawingClient {
 public:
  // The default argument is evaluated at each call, so clients made without a keymap each get a
  // new one and share nothing.
  explicit Drawn(std::shared_ptr<const quillmark::Keymap> keymap = std::make_shared<const quillmark::Keymap>()) {
    mobjVT100 = std::make_unique<VT100>();
    keymap_ = std::move(keymap);
  }
  quillmark::Terminal* Terminal() const override { return nullptr; }
  void Commit() override {}
  // Reads through the writer, so it must not be called after End(), when the pointer is null. The
  // reference is to the live buffer, not a copy.
  const std::string& Bytes() const { return mobjVT100->OutputBuffer(); }
  // Leaves the client alive with a null writer, the state in which a late draw must throw.
  void End() { mobjVT100.reset(); }
};

// One operation called in two ways: through the client interface and directly on a writer. The
// name only labels a failure.
struct Case {
  const char* name;
  std::function<void(IClient&)> client;
  std::function<void(VT100&)> writer;
};

// Both loops below run over this table, so an operation without a row here is tested by neither.
// The cursor moves take 2, 3, 4 and 5, and CursorAddress takes the unequal pair 7 and 31, so that
// a swapped or fixed argument shows up in the bytes.
const Case kCases[] = {
    {"Text", [](IClient& c) { c.Text("AB\xe9"); }, [](VT100& v) { v.Text("AB\xe9"); }},
    {"Bell", [](IClient& c) { c.Bell(); }, [](VT100& v) { v.Bell(); }},
    {"Reset", [](IClient& c) { c.Reset(); }, [](VT100& v) { v.Reset(); }},
    {"KeyboardLock", [](IClient& c) { c.KeyboardLock(); }, [](VT100& v) { v.KeyboardLock(); }},
    {"KeyboardUnlock", [](IClient& c) { c.KeyboardUnlock(); }, [](VT100& v) { v.KeyboardUnlock(); }},
    {"EraseScreen", [](IClient& c) { c.EraseScreen(); }, [](VT100& v) { v.EraseScreen(); }},
    {"EraseCurrentLine", [](IClient& c) { c.EraseCurrentLine(); }, [](VT100& v) { v.EraseCurrentLine(); }},
    {"EraseChars", [](IClient& c) { c.EraseChars(12); }, [](VT100& v) { v.EraseChars(12); }},
    {"DeleteChars", [](IClient& c) { c.DeleteChars(3); }, [](VT100& v) { v.DeleteChars(3); }},
    {"RenderNormal", [](IClient& c) { c.RenderNormal(); }, [](VT100& v) { v.RenderNormal(); }},
    {"RenderBold", [](IClient& c) { c.RenderBold(); }, [](VT100& v) { v.RenderBold(); }},
    {"RenderUnderline", [](IClient& c) { c.RenderUnderline(); }, [](VT100& v) { v.RenderUnderline(); }},
    {"RenderBlinking", [](IClient& c) { c.RenderBlinking(); }, [](VT100& v) { v.RenderBlinking(); }},
    {"RenderReverse", [](IClient& c) { c.RenderReverse(); }, [](VT100& v) { v.RenderReverse(); }},
    {"PrintOn", [](IClient& c) { c.PrintOn(); }, [](VT100& v) { v.PrintOn(); }},
    {"PrintOff", [](IClient& c) { c.PrintOff(); }, [](VT100& v) { v.PrintOff(); }},
    {"CursorUp", [](IClient& c) { c.CursorUp(2); }, [](VT100& v) { v.CursorUp(2); }},
    {"CursorDown", [](IClient& c) { c.CursorDown(3); }, [](VT100& v) { v.CursorDown(3); }},
    {"CursorForward", [](IClient& c) { c.CursorForward(4); }, [](VT100& v) { v.CursorForward(4); }},
    {"CursorBackwards", [](IClient& c) { c.CursorBackwards(5); }, [](VT100& v) { v.CursorBackwards(5); }},
    {"CursorAddress", [](IClient& c) { c.CursorAddress(7, 31); }, [](VT100& v) { v.CursorAddress(7, 31); }},
    {"CursorHome", [](IClient& c) { c.CursorHome(); }, [](VT100& v) { v.CursorHome(); }},
    {"Index", [](IClient& c) { c.Index(); }, [](VT100& v) { v.Index(); }},
    {"ReverseIndex", [](IClient& c) { c.ReverseIndex(); }, [](VT100& v) { v.ReverseIndex(); }},
    {"NextLine", [](IClient& c) { c.NextLine(); }, [](VT100& v) { v.NextLine(); }},
    {"LocalEchoOff", [](IClient& c) { c.LocalEchoOff(); }, [](VT100& v) { v.LocalEchoOff(); }},
};

TEST(DrawingClient, EachOperationWritesWhatTheWriterOfTheSameNameWrites) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Client and writer are new for each case, so no output or state carries over from the row
    // before.
    Drawn client;
    c.client(client);
    VT100 writer;
    c.writer(writer);
    EXPECT_EQ(client.Bytes(), writer.OutputBuffer());
    // Equality alone would also hold if both sides wrote nothing.
    EXPECT_FALSE(client.Bytes().empty());
    client.ClearOutputBuffer();
    EXPECT_EQ(client.Bytes(), "");
  }
}

TEST(DrawingClient, GivesTheKeymapItWasGiven) {
  auto keymap = std::make_shared<quillmark::Keymap>();
  keymap->ID("VT220");
  Drawn client(keymap);
  // Compares addresses: the client must hand out the same object, not an equal copy.
  EXPECT_EQ(&client.Keymap(), keymap.get());
}

TEST(DrawingClient, DrawingAfterTheWriterIsGoneIsAnAbsentObjectError) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Drawn client;
    client.End();
    try {
      c.client(client);
      // Reached only if the draw did not throw. The failure is recorded without leaving the loop,
      // so the remaining operations are still tried.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), static_cast<int>(ErrorNumber::AbsentObject));
      EXPECT_EQ(e.Description(), "the connection has ended: nothing to draw with");
    }
  }
  // Clearing the buffer has no row in the table, so its error is checked separately, and by type
  // only.
  Drawn client;
  client.End();
  EXPECT_THROW(client.ClearOutputBuffer(), Error);
}

}  // namespace
}  // namespace quillmark
