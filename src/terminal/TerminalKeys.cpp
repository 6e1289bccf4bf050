// The operator's keys in each key mode of the session: advisory shown,
// keyboard locked by the host, free, or free with the HeyYou prompt, whose
// keys the page takes.

#include "client/IClient.h"
#include "client/Keymap.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark {

// Each key is handled by the mode the session is in: the current page is looked up once, Mode
// picks the case, and only a free keyboard or the HeyYou prompt lets the key through to the page.
// What the page gives back is sent to the host, either a function key's reply or the
// TransmitOnEntry of a field after a move or a typed character. Enter is passed on as function key
// 0. An advisory holds all keys back until Enter dismisses it, which clears AdvisoryShown_.
void Terminal::FunctionKey(int32_t functionKey) { FunctionKey(functionKey, FindCurrent()); }

// Takes the page its caller has already found, so KeyPress can pass Enter on without a second
// lookup.
void Terminal::FunctionKey(int32_t functionKey, Page* current) {
  Trap(error_, "FunctionKey", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, "FunctionKey", "Function Key ", functionKey, " pressed.");
    switch (Mode(current)) {
      case KeyMode::AdvisoryShown:
        Out().Bell();
        Out().Commit();
        return;
      // Dropped without a sound, whereas KeyPress rings the bell in this mode.
      case KeyMode::HostLocked: return;
      case KeyMode::HeyYou:
      case KeyMode::Free: break;
    }
    Reply reply = KeyPage(current).FunctionKey(functionKey);
    // An empty reply means that the page has nothing to send for this key, and the operator hears
    // the bell instead.
    if (!reply.Empty()) {
      Send(reply);
    } else {
      Out().Bell();
      Out().Commit();
    }
  });
}

void Terminal::KeyPress(std::string_view key) {
  // The first character's code, or the password echo's while the field is
  // secret; an empty key fails here, before the trap.
  if (key.empty()) throw Error::InvalidArgument("an empty key for terminal " + std::to_string(ID_));
  // Made unsigned so that the code lies between 0 and 255; a negative char would spoil the digits
  // worked out below.
  const unsigned char typed = static_cast<unsigned char>(key[0]);
  if (trace_.Enabled(2)) {
    const unsigned char shown =
        TypingIsSecret() ? static_cast<unsigned char>(Config().PasswordMask()) : typed;
    // Always three digits: "A" has code 65, which gives 0, 6 and 5 and is traced as %065.
    const char code[] = {'%', static_cast<char>('0' + shown / 100), static_cast<char>('0' + shown / 10 % 10),
                         static_cast<char>('0' + shown % 10), '\0'};
    trace_.WriteTrace(2, "KeyPress", code);
  }
  Trap(error_, "KeyPress", Code::k100, Pass::On, [&] {
    const Keymap& keymap = Out().Keymap();
    // The whole key is compared, not just its first character, so a key that sends several
    // characters is recognised too.
    const bool enter = key == keymap.EnterKeyRaw();
    Page* current = FindCurrent();
    switch (Mode(current)) {
      case KeyMode::AdvisoryShown:
        // The advisory's row is erased before the page's row is drawn there, and the cursor goes
        // back to the field last, since both steps before it move it. Other keys leave the
        // advisory standing.
        if (enter) {
          Out().CursorAddress(Rows_, 1);
          Out().EraseCurrentLine();
          KeyPage(current).DisplayRow(Rows_);
          KeyPage(current).MoveToCurrentField();
          AdvisoryShown_ = false;
        }
        Out().Commit();
        trace_.WriteTrace(2, "KeyPress", "Current Field: ", KeyPage(current).CurrentField());
        return;
      case KeyMode::HostLocked:
        Out().Bell();
        Out().Commit();
        return;
      case KeyMode::HeyYou:
      case KeyMode::Free: break;
    }
    if (enter) {
      FunctionKey(0, current);
      return;
    }
    Page& page = KeyPage(current);
    if (key == keymap.TabKeyRaw()) {
      // Only a move that reports true sends anything, and TransmitOnEntry is asked after the move.
      if (page.MoveNextField()) Send(page.TransmitOnEntry());
      trace_.WriteTrace(2, "KeyPress", "Current Field: ", page.CurrentField());
      return;
    }
    if (page.KeyPress(key))
      Send(page.TransmitOnEntry());
    else
      trace_.WriteTrace(1, "KeyPress", "Current Field: ", page.CurrentField());
  });
}

void Terminal::ArrowKey(std::string_view source, std::string_view pressed, bool forward) {
  Trap(error_, source, Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, source, pressed);
    Page* current = FindCurrent();
    const KeyMode mode = Mode(current);
    if (mode == KeyMode::AdvisoryShown) {
      Out().Bell();
      Out().Commit();
      return;
    }
    Page& page = KeyPage(current);
    switch (mode) {
      // A locked keyboard neither moves nor rings; the key is only traced.
      case KeyMode::HostLocked:
      case KeyMode::AdvisoryShown: break;
      case KeyMode::HeyYou:
      case KeyMode::Free:
        if (forward ? page.MoveNextField() : page.MovePreviousField()) Send(page.TransmitOnEntry());
        break;
    }
    trace_.WriteTrace(2, source, "Current Field: ", page.CurrentField());
  });
}

// Up and Left make the same move, to the previous field, and Down and Right both go to the next.
void Terminal::UpKey() { ArrowKey("UpKey", "UpKey pressed.", false); }
void Terminal::LeftKey() { ArrowKey("LeftKey", "LeftKey pressed.", false); }
void Terminal::DownKey() { ArrowKey("DownKey", "DownKey pressed.", true); }
void Terminal::RightKey() { ArrowKey("RightKey", "RightKey pressed.", true); }

}  // namespace quillmark
