// The host's screen commands: pages, display and advisories; field
// definitions; reads, queries and devices.

#include "client/IClient.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "screen/Pages.h"
#include "terminal/CommandArguments.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace {
// Position of the next command letter: `fixed` counts the letter and its one-character arguments,
// `length` the text after them. With p = 10, fixed = 3 and length = 4 the result is 17. A negative
// length would wrap in the cast, so callers pass it through TextAt first, which throws. The result
// may lie past the end of the string, because TextAt shortens a text that is cut off while the
// full length is still added here.
size_t After(size_t p, size_t fixed, int32_t length) { return p + fixed + static_cast<size_t>(length); }
}  // namespace

// ---- Pages, display and advisories ----

size_t Terminal::CmdAdvisory(size_t p, std::string_view text) {
  return Trap(error_, "CmdAdvisory", Code::k100, Pass::On, [&] {
    const int32_t field = DigitAt(text, p + 1);
    const int32_t length = DigitAt(text, p + 2);
    // Stored as a copy, since the view points into the command string while the advisory may be
    // drawn again much later, for instance by DrawScreen.
    AdvisoryText_ = TextAt(text, p + 3, length);
    trace_.WriteTrace(2, "CmdAdvisory", "Field: ", field, " Size: ", length, " Message: ", AdvisoryText_);
    // Zero or a negative digit leaves the cursor's field as it was.
    if (field > 0) Current().CurrentField(field);
    // Clearing the lock here takes effect once the advisory is gone: until then Mode still reports
    // AdvisoryShown, which outranks both states. Nothing is drawn by this handler; DisplayAdvisory
    // does that.
    KeyboardLocked_ = false;
    AdvisoryShown_ = true;
    return After(p, 3, length);
  });
}

size_t Terminal::CmdAdvisoryNoOpen(size_t p, std::string_view text) {
  return Trap(error_, "CmdAdvisoryNoOpen", Code::k100, Pass::On, [&] {
    const int32_t length = DigitAt(text, p + 2);
    AdvisoryText_ = TextAt(text, p + 3, length);
    trace_.WriteTrace(2, "CmdAdvisoryNoOpen", "Size: ", length, " Message: ", AdvisoryText_);
    // Unlike CmdAdvisory, this leaves both KeyboardLocked_ and the current field alone, so a
    // keyboard locked before the advisory is still locked after it.
    AdvisoryShown_ = true;
    // The text ends at the ignored character, the length digit and L characters.
    return After(p, 3, length);
  });
}

void Terminal::DisplayAdvisory() {
  Trap(error_, "DisplayAdvisory", Code::k100, Pass::On, [&] {
    IClient& out = Out();
    DrawAdvisory(out);
    out.Bell();
    // Committed at once, so the advisory and its bell do not wait for a later CommitOutput.
    out.Commit();
  });
}

size_t Terminal::CmdBell(size_t p, std::string_view) {
  return Trap(error_, "CmdBell", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, "CmdBell", "");
    Out().Bell();
    Out().CursorAddress(Rows_, 1);
    // The command is a bare letter without arguments, so the next one follows directly.
    return p + 1;
  });
}

size_t Terminal::CmdDisplay(size_t p, std::string_view text) {
  return Trap(error_, "CmdDisplay", Code::k100, Pass::On, [&] {
    const int32_t page = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdDisplay", "Page: ", page);
    // Creates the page if the session lacks it, so a host may display a page it has not defined
    // yet.
    Page& shown = MakeCurrent(page);
    Out().RenderNormal();
    Out().EraseScreen();
    // The erase above removed every field from the screen, so all are marked for drawing, not just
    // the changed ones. The fields themselves are not drawn in this handler.
    TouchAll(shown);
    // Only 0 triggers the move to the first field; a field the host has already chosen keeps the
    // cursor, and so does the -1 that CmdEraseAll sets.
    if (shown.CurrentField() == 0) shown.MoveFirstField();
    return p + 2;
  });
}

size_t Terminal::CmdEraseAll(size_t p, std::string_view) {
  return Trap(error_, "CmdEraseAll", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, "CmdEraseAll", "Page: ", CurrentPage_);
    // Checked first so that erasing does not fail or create a page when the session has none, as
    // after CmdInitialize.
    if (Pages_->Exists(CurrentPage_)) {
      Page& page = Pages_->Item(CurrentPage_);
      page.Fields().RemoveAll();
      // With no fields left the cursor is on none; TypingIsSecret reads a negative value that way.
      page.CurrentField(-1);
    }
    return p + 1;
  });
}

size_t Terminal::CmdSelectPage(size_t p, std::string_view text) {
  return Trap(error_, "CmdSelectPage", Code::k100, Pass::On, [&] {
    const int32_t page = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdSelectPage", "Page: ", page);
    // Only changes which page later field commands act on. The terminal's screen is neither erased
    // nor marked for redrawing, so a host can build a page while another stays in view.
    MakeCurrent(page);
    return p + 2;
  });
}

// ---- Field definitions ----

// Whether a field at row/col may be placed; cuts `length` to the screen.
bool Terminal::ScreenCheck(std::string_view source, int32_t row, int32_t col, int32_t& length) {
  // Without clipping any position and length pass unchanged, even those off the screen, so callers
  // still have to test for a length below 1 themselves.
  if (NoClipping_) return true;
  // A digit below "0" gives a row or column above or left of the screen.
  if (col < 1 || row < 1 || col > Cols_ || row > Rows_) return false;
  if (col + length > Cols_ + 1) {
    trace_.WriteTrace(2, source, "Truncating from: ", length, " to: ", Cols_ - col);
    length = Cols_ - col;
  }
  return true;
}

// A new field beyond the session's bound is left out, so a host cannot
// make one session hold the server's memory.
bool Terminal::RoomForField(std::string_view source, Fields& fields, int32_t id) {
  // Defining an existing ID again adds nothing to the total, so it is allowed even at the limit.
  if (fields.Exists(id)) return true;
  int32_t held = 0;
  // The limit covers the whole session, so the fields of every page are summed: at 2047 held one
  // more is accepted, at 2048 a new one is refused.
  Pages_->ForEach([&](Page& page) { held += page.Fields().Count(); });
  if (held < kMaxFieldsHeld) return true;
  trace_.WriteTrace(1, source, "Field: ", id, " refused: the session holds ", held, " fields, the most it may hold");
  return false;
}

size_t Terminal::CmdFixedField(size_t p, std::string_view text) {
  return Trap(error_, "CmdFixedField", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    // Digits count from 0 and the screen from 1, so a digit value of 0 means row 1; the column
    // works the same way.
    const int32_t row = DigitAt(text, p + 2) + 1;
    const int32_t col = DigitAt(text, p + 3) + 1;
    const int32_t length = DigitAt(text, p + 4);
    // Read before any field is touched: a negative length throws here and leaves the page
    // unchanged.
    const std::string_view value = TextAt(text, p + 5, length);
    trace_.WriteTrace(2, "CmdFixedField", "Field: ", id, " Row: ", row, " Col: ", col, " Size: ", length,
                      " Value: ", value);
    Fields& fields = Current().Fields();
    if (fields.Exists(id)) {
      Field& old = fields.Item(id);
      trace_.WriteTrace(2, "CmdFixedField", "Removing Existing field At Row: ", old.Row(),
                        " and Col: ", old.Col());
      // The old field goes even if the new one is then rejected for its position or size, so a
      // host can lose a field by redefining it off the screen. CmdInitField checks first and keeps
      // the old one.
      fields.Remove(id);
    }
    // Clipping works on a copy, because the return value needs the length as sent. Using the cut
    // one would make the parser take the rest of the text for commands.
    int32_t size = length;
    if (ScreenCheck("CmdFixedField", row, col, size) && size >= 1 && RoomForField("CmdFixedField", fields, id)) {
      Field& field = fields.Add(id);
      field.Style(1);
      field.Row(row);
      field.Col(col);
      field.Length(size);
      field.Value(value);
    }
    return After(p, 5, length);
  });
}

size_t Terminal::CmdInitField(size_t p, std::string_view text) {
  return Trap(error_, "CmdInitField", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    const int32_t row = DigitAt(text, p + 2) + 1;
    const int32_t col = DigitAt(text, p + 3) + 1;
    // Style and flags are taken as raw character codes, not as digits.
    const int32_t style = CodeAt(text, p + 4);
    const int32_t flags = CodeAt(text, p + 5);
    int32_t size = DigitAt(text, p + 6);
    trace_.WriteTrace(2, "CmdInitField", "Field: ", id, " Row: ", row, " Col: ", col, " Style: ", style,
                      " Flags: ", flags, " Size: ", size);
    // All seven characters have been read by now, so a rejected definition is skipped whole and
    // parsing goes on at the next letter. A field that already has this ID stays as it was.
    if (!ScreenCheck("CmdInitField", row, col, size) || size < 1) return p + 7;
    Fields& fields = Current().Fields();
    if (!RoomForField("CmdInitField", fields, id)) return p + 7;
    // Removed and added again rather than changed in place, so no value or flag of the old field
    // carries over.
    if (fields.Exists(id)) fields.Remove(id);
    Field& field = fields.Add(id);
    field.Style(style);
    field.Row(row);
    field.Col(col);
    field.Length(size);
    field.Flags(flags);
    return p + 7;
  });
}

size_t Terminal::CmdUpdateField(size_t p, std::string_view text) {
  return Trap(error_, "CmdUpdateField", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    const int32_t length = DigitAt(text, p + 2);
    const std::string_view value = TextAt(text, p + 3, length);
    trace_.WriteTrace(2, "CmdUpdateField", "Field: ", id, " Size: ", length, " Value: ", value);
    // An unknown ID is ignored, but the text is still skipped below; otherwise its characters
    // would be read as commands.
    if (Field* field = Current().Fields().Find(id)) field->Value(value);
    return After(p, 3, length);
  });
}

size_t Terminal::CmdClearField(size_t p, std::string_view text) {
  return Trap(error_, "CmdClearField", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdClearField", "Field: ", id);
    // Empties the value only; position, style and flags stay, where CmdEraseField removes the
    // field altogether.
    if (Field* field = Current().Fields().Find(id)) field->Value("");
    return p + 2;
  });
}

size_t Terminal::CmdClearAllFields(size_t p, std::string_view) {
  return Trap(error_, "CmdClearAllFields", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, "CmdClearAllFields", "");
    Current().Fields().ForEach([](Field& field) { field.Value(""); });
    return p + 1;
  });
}

size_t Terminal::CmdEraseField(size_t p, std::string_view text) {
  return Trap(error_, "CmdEraseField", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdEraseField", "Field: ", id);
    Page& page = Current();
    if (page.Fields().Exists(id)) {
      page.Fields().Remove(id);
      if (page.CurrentField() > page.Fields().Count()) page.CurrentField(0);
    }
    return p + 2;
  });
}

size_t Terminal::CmdSetFieldCharact(size_t p, std::string_view text) {
  return Trap(error_, "CmdSetFieldCharact", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    const int32_t style = CodeAt(text, p + 2);
    const int32_t flags = CodeAt(text, p + 3);
    trace_.WriteTrace(2, "CmdSetFieldCharact", "Field: ", id, " Style: ", style, " Flags: ", flags);
    // Changes the field in place, so its value and position survive, unlike a new definition
    // through CmdInitField.
    if (Field* field = Current().Fields().Find(id)) {
      field->Flags(flags);
      field->Style(style);
    }
    return p + 4;
  });
}

size_t Terminal::CmdMoveCursor(size_t p, std::string_view text) {
  return Trap(error_, "CmdMoveCursor", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdMoveCursor", "Field: ", id);
    Current().CurrentField(id);
    return p + 2;
  });
}

size_t Terminal::CmdOpen(size_t p, std::string_view text) {
  return Trap(error_, "CmdOpen", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdOpen", "Field: ", id);
    // A digit value of -1 means no field is named, and the cursor's field stays; CmdMoveCursor has
    // no such exception and passes the value on.
    if (id != -1) Current().CurrentField(id);
    return p + 2;
  });
}

// ---- Reads, queries and devices ----

void Terminal::SendFieldReply(const Field& field) {
  // AppendReply gets the configured password mask along with the reply to fill. The result goes
  // out through SendResponse, not Send, so a read by the host does not lock the keyboard.
  Reply reply;
  field.AppendReply(reply, Config().PasswordMask());
  SendResponse(reply);
}

size_t Terminal::CmdReadAll(size_t p, std::string_view) {
  return Trap(error_, "CmdReadAll", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, "CmdReadAll", "'");
    // Each field goes out as its own reply; a page without fields sends nothing at all.
    Current().Fields().ForEach([&](Field& field) { SendFieldReply(field); });
    return p + 1;
  });
}

size_t Terminal::CmdReadField(size_t p, std::string_view text) {
  return Trap(error_, "CmdReadField", Code::k100, Pass::On, [&] {
    const int32_t id = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdReadField", "Field: ", id);
    if (Field* field = Current().Fields().Find(id)) SendFieldReply(*field);
    return p + 2;
  });
}

size_t Terminal::CmdModifiedRead(size_t p, std::string_view) {
  return Trap(error_, "CmdModifiedRead", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, "CmdModifiedRead", "");
    Current().Fields().ForEach([&](Field& field) {
      // The touched mark is only tested and not cleared here.
      if (field.Touched()) SendFieldReply(field);
    });
    return p + 1;
  });
}

size_t Terminal::CmdParameterQuery(size_t p, std::string_view) {
  return Trap(error_, "CmdParameterQuery", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(2, "CmdParameterQuery", "");
    // Two fixed replies, sent in this order whatever the session's state. The \xEC escape ends at
    // the "@" because that is no hex digit; a hex digit directly after it would be taken into the
    // escape.
    SendResponse(Reply{std::string("R!5m00X\xEC@0"), {}});
    SendResponse(Reply{"H0", {}});
    return p + 1;
  });
}

size_t Terminal::CmdWake(size_t p, std::string_view text) {
  return Trap(error_, "CmdWake", Code::k100, Pass::On, [&] {
    const int32_t key = DigitAt(text, p + 1);
    trace_.WriteTrace(2, "CmdWake", "FKey: ", key);
    // The page builds the reply as for a function key, but SendResponse sends it without the lock
    // that Send would draw.
    SendResponse(Current().FunctionKey(key));
    return p + 2;
  });
}

size_t Terminal::CmdHeyYou(size_t p, std::string_view text) {
  return Trap(error_, "CmdHeyYou", Code::k100, Pass::On, [&] {
    const int32_t input = DigitAt(text, p + 1);
    const int32_t length = DigitAt(text, p + 2);
    const std::string_view prompt = TextAt(text, p + 3, length);
    trace_.WriteTrace(2, "CmdHeyYou", " Size: ", length, " Length: ", input, " Value: ", prompt);
    int32_t shownInput = input, shownLength = length;
    if (!NoClipping_) {
      // The prompt and its answer share the bottom row: neither may run past
      // it, and the answer (where the cursor goes) starts on it.
      shownLength = std::min(length, Cols_ - 1);
      // With 80 columns, a prompt of 20 and an input of 70 give 20 and 60. A prompt of 100 is cut
      // to 79, which leaves 1 column for the answer.
      shownInput = std::min(input, Cols_ - shownLength);
    }
    Current().StartHeyYou(shownInput, shownLength, prompt);
    return After(p, 4, length);
  });
}

size_t Terminal::CmdPrinterPortPass(size_t p, std::string_view text) {
  return Trap(error_, "CmdPrinterPortPass", Code::k100, Pass::On, [&] {
    const int32_t port = DigitAt(text, p + 1);
    const int32_t format = DigitAt(text, p + 2);
    const int32_t length = DigitAt(text, p + 3);
    const std::string_view data = TextAt(text, p + 4, length);
    trace_.WriteTrace(2, "CmdPrinterPortPass", "Port: ", port, " Format: ", format, " Size: ", length,
                      " Value: ", data);
    // PrintOn and PrintOff have to enclose the data, so that drawing after it goes to the screen
    // again. Port and format are read and traced but select nothing here.
    Out().PrintOn();
    Out().Text(data);
    Out().PrintOff();
    return After(p, 4, length);
  });
}

size_t Terminal::CmdBits(size_t p, std::string_view text) {
  return Trap(error_, "CmdBits", Code::k100, Pass::On, [&] {
    // The values are dropped, but the reads still make a string that ends too early fail, as with
    // the other commands.
    DigitAt(text, p + 1);
    DigitAt(text, p + 2);
    trace_.WriteTrace(2, "CmdBits", "Bits command ignored - can't redirect serial input.");
    return p + 3;
  });
}

size_t Terminal::CmdInitialize(size_t p, std::string_view) {
  return Trap(error_, "CmdInitialize", Code::k100, Pass::On, [&] {
    // No page is added, so the session has no current page until the host selects or displays one;
    // meanwhile keys meet the empty page from Blank. Settings, key mode and the advisory text are
    // kept.
    NewPages();
    trace_.WriteTrace(2, "CmdInitialize", "");
    return p + 1;
  });
}

}  // namespace quillmark
