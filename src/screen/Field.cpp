#include "screen/Field.h"

#include <algorithm>
#include <cstring>

#include "client/IClient.h"
#include "client/Keymap.h"
#include "common/SnapshotCarrier.h"
#include "common/Trap.h"
#include "common/modNetUtils.h"
#include "config/Config.h"

namespace quillmark {

namespace {

bool IsNumber(std::string_view key) {
  // The empty check is needed because all_of is true for an empty range.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNumericSign(std::string_view key) {
  // strchr also matches the terminating zero, so a zero byte passes here; OtherKey then rejects it
  // as unprintable.
  return key.size() == 1 && std::strchr(".,-+", key[0]) != nullptr;
}

char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes an unsigned char so that bytes above 127 compare as large numbers, not negative ones, and
// are refused.
bool IsPrintable(unsigned char code) { return code >= 32 && code <= 126; }

// A settings character used for runs; an empty setting draws blanks.
char FirstOf(const std::string& setting) { return setting.empty() ? ' ' : setting[0]; }

}  // namespace

void Field::Initialize(ProcessTrace*, const ObjectTrace& objectTrace, int32_t FieldID,
                       const Config* config) {
  trace_ = objectTrace.CreateChild("Field");
  error_ = trace_.ErrorObject();
  config_ = config;
  id_ = FieldID;
  touched_ = false;
  freshFocus_ = false;
}

void Field::Terminate() {
  client_ = nullptr;
  config_ = nullptr;
}

void Field::EraseField() {
  if (IsHidden()) return;
  Out().CursorAddress(row_, col_);
  Out().EraseChars(length_);
}

// The touched mark also selects the fields of a reply, so a drawn field is not reported until
// something marks it again. It is cleared for a hidden field too, though nothing was drawn.
void Field::Display() {
  Trap(error_, "Display", Code::k100, Pass::On, [&] {
    if (touched_ && !IsHidden()) Draw();
    touched_ = false;
  });
}

void Field::SetFocus() {
  Trap(error_, "SetFocus", Code::k100, Pass::On, [&] {
    // Set before FocusCol is asked, which then gives the first position of a left-justified field
    // even when it holds a value.
    freshFocus_ = true;
    RenderVideo();
    Out().CursorAddress(row_, FocusCol());
  });
}

// True means that this key filled the last position of an auto-advance or transmit-on-entry field;
// a deletion gives false.
bool Field::KeyPress(std::string_view Key) {
  return Trap(error_, "KeyPress", Code::k100, Pass::On, [&] {
    return Key == Out().Keymap().DeleteKeyRaw() ? DeleteKey(Key) : OtherKey(Key);
  });
}

bool Field::DeleteKey(std::string_view) {
  return Trap(error_, "DeleteKey", Code::k100, Pass::On, [&] {
    if (value_.empty()) return false;
    if (freshFocus_) {
      value_.clear();
      if (!IsHidden()) Draw();
      // The operator emptied the value: that is a change the host is told.
      touched_ = true;
      SetFocus();
      return false;
    }
    // With Length 5, deleting from 5 characters leaves 4, and 4 < 4 is false: the cursor already
    // stands on the fifth position. Deleting from 3 leaves 2, so the cursor first steps back onto
    // the third.
    value_.pop_back();
    if (IsRightJustified()) {
      DrawTyped();
    } else {
      // The cursor stood after the last character, or on it when the field
      // was full.
      if (static_cast<int32_t>(value_.size()) < length_ - 1) Out().CursorBackwards(1);
      // Writing over the deleted character moves the cursor on, hence the step back to where the
      // next character goes.
      Out().Text(Settings().Entry.empty() ? std::string_view(" ") : Settings().Entry);
      Out().CursorBackwards(1);
    }
    freshFocus_ = false;
    return false;
  });
}

bool Field::OtherKey(std::string_view Key) {
  return Trap(error_, "OtherKey", Code::k100, Pass::On, [&] {
    std::string key(Key);
    if (IsNumeric()) {
      // The comma expression rings the bell, then returns false with the value unchanged.
      if (!IsNumber(key) && !IsNumericSign(key)) return Out().Bell(), false;
    } else if (Settings().UpperCase) {
      std::transform(key.begin(), key.end(), key.begin(), ToUpper);
    }
    // Only the first byte of the key is tested.
    if (key.empty() || !IsPrintable(static_cast<unsigned char>(key[0]))) return Out().Bell(), false;

    if (freshFocus_) {
      if (!value_.empty()) {
        value_.clear();
        // A focused right-justified field has its cursor on the last position, so it must go to
        // the first before the run is drawn. A left-justified one is already there and only has to
        // return afterwards.
        if (IsRightJustified()) {
          Out().CursorAddress(row_, col_);
          SendRepeated(EntryChar(), length_);
          Out().CursorBackwards(1);
        } else {
          SendRepeated(EntryChar(), length_);
          Out().CursorAddress(row_, col_);
        }
      }
      // Reached only by an accepted key: a refused one leaves the old value and the fresh focus in
      // place.
      freshFocus_ = false;
    }

    const auto size = static_cast<int32_t>(value_.size());
    // A value set through Value() can be longer than the field, since nothing cuts it there.
    if (size > length_) Out().CursorAddress(row_, col_ + length_ + 1);
    if (size >= length_) return Out().Bell(), false;

    // Uses the size before the key is added. With Length 3 and two characters present, 2 >= 2
    // holds, so this one-character key completes the field.
    const bool result = size >= length_ - 1 && (IsAutoAdvance() || IsTransmitOnEntry());
    value_ += key;
    if (IsRightJustified()) {
      DrawTyped();
    } else {
      // One typed password character echoes the whole Password setting.
      Out().Text(IsPassword() ? std::string_view(Settings().Password) : std::string_view(key));
      // Keep the cursor on the last position once the field is full.
      if (static_cast<int32_t>(value_.size()) >= length_) Out().CursorAddress(row_, col_ + length_ - 1);
    }
    touched_ = true;
    return result;
  });
}

void Field::RenderVideo() {
  Trap(error_, "RenderVideo", Code::k100, Pass::On, [&] { Video(Out()); });
}

void Field::Video(IClient& out) const {
  out.RenderNormal();
  // The two video bits form one number, not separate flags: 0x30 is reverse, not blinking and bold
  // together. Zero stays normal.
  switch (flags_ & kVideo) {
    case kBlinking: out.RenderBlinking(); break;
    case kBold: out.RenderBold(); break;
    case kReverse: out.RenderReverse(); break;
    default: break;
  }
}

void Field::UpdateEntryField() {
  Trap(error_, "UpdateEntryField", Code::k100, Pass::On, [&] { Out().Text(EntryFieldText()); });
}

void Field::UpdateFixedField() {
  Trap(error_, "UpdateFixedField", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(3, "UpdateFixedField", "Value = '", value_, "' Length = '", length_, "'");
    // ShownText treats a negative length as 0, so without this check the mistake would show only
    // as an empty field.
    if (length_ < 0) throw NegativeLength();
    Out().Text(ShownText(kRedrawnPassword));
  });
}

std::string_view Field::EntryFieldText() {
  return Trap(error_, "EntryFieldText", Code::k100, Pass::On, [&]() -> std::string_view {
    if (length_ < 0) throw NegativeLength();
    return ShownText(kRedrawnPassword);
  });
}

// Built in one buffer reused by every field: the event thread draws one
// field at a time.
std::string_view Field::ShownText(char password) const {
  static thread_local std::string text;
  const auto length = static_cast<size_t>(std::max(length_, 0));
  // With Length 5, value "123" and Entry '_', 3 characters are shown and 2 filled: "123__", or
  // "__123" when right-justified. A fixed field gets two spaces on the right instead.
  const size_t shown = std::min(value_.size(), length);
  const size_t fill = length - shown;
  // A fixed value that needs no padding is returned as a view of value_ itself, without a copy.
  if (!IsEntryField() && fill == 0) return std::string_view(value_).substr(0, shown);
  text.clear();
  if (!IsEntryField()) return text.append(value_, 0, shown).append(fill, ' ');
  if (IsRightJustified()) text.append(fill, EntryChar());
  if (IsPassword())
    text.append(shown, password);
  else
    text.append(value_, 0, shown);
  if (!IsRightJustified()) text.append(fill, EntryChar());
  return text;
}

char Field::ShownPassword() const { return touched_ ? PasswordChar() : kRedrawnPassword; }

int32_t Field::FocusCol() const {
  if (IsRightJustified()) return col_ + length_ - 1;
  if (freshFocus_) return col_;
  // With column 10 and Length 5, three characters put the cursor at 13, and five at 14 rather than
  // 15. The lower bound keeps a field of Length 0 at its own column.
  return col_ + std::max(0, std::min(static_cast<int32_t>(value_.size()), length_ - 1));
}

void Field::DrawOn(IClient& out) const {
  if (IsHidden()) return;
  out.CursorAddress(row_, col_);
  Video(out);
  out.Text(ShownText(ShownPassword()));
}

void Field::FocusOn(IClient& out) const {
  Video(out);
  out.CursorAddress(row_, FocusCol());
}

// The field as a display of a touched field draws it.
void Field::Draw() {
  Out().CursorAddress(row_, col_);
  RenderVideo();
  if (IsEntryField())
    UpdateEntryField();
  else
    UpdateFixedField();
}

// Password characters show the typing echo. A value longer than the field
// shows its first Length characters, as a redraw would, so screen and value
// stay consistent.
void Field::DrawTyped() {
  // ShownText is as long as the field, so one step back from its end lands on the last position,
  // where FocusCol puts a right-justified cursor.
  Out().CursorAddress(row_, col_);
  Out().Text(ShownText(PasswordChar()));
  Out().CursorBackwards(1);
}

// Runs of one character go out in chunks of a fixed buffer, so drawing a
// field does not allocate.
void Field::SendRepeated(char c, int32_t count) {
  if (count < 0)
    throw Error::InvalidArgument("field " + std::to_string(id_) + ": a run of " + std::to_string(count) +
                                 " characters to draw");
  char chunk[64];
  std::memset(chunk, c, sizeof chunk);
  // A run of 150 goes out as 64, 64 and 22 characters; a run of 0 sends nothing.
  while (count > 0) {
    const int32_t n = std::min<int32_t>(count, sizeof chunk);
    Out().Text(std::string_view(chunk, static_cast<size_t>(n)));
    count -= n;
  }
}

Error Field::NegativeLength() const {
  return Error::InvalidArgument("field " + std::to_string(id_) + " has the negative length " +
                                std::to_string(length_));
}

IClient& Field::Out() const {
  if (!client_) throw Error::AbsentObject("field " + std::to_string(id_) + " has no connection to draw on");
  return *client_;
}

const Config& Field::Settings() const {
  if (!config_) throw Error::AbsentObject("field " + std::to_string(id_) + " has no settings");
  return *config_;
}

char Field::EntryChar() const { return FirstOf(Settings().Entry); }
void Field::AppendReply(Reply& reply, char mask) const {
  // Both numbers are converted before anything is appended, so a failure here leaves the reply as
  // it was. ID 5 with value "AB" gives '=', the character for 5, the character for 2, then "AB".
  const char header[] = {'=', NumberToChar(id_), NumberToChar(static_cast<int32_t>(value_.size()))};
  reply.Data.append(header, sizeof header).append(value_);
  reply.TraceData.append(header, sizeof header);
  if (IsPassword())
    reply.TraceData.append(value_.size(), mask);
  else
    reply.TraceData.append(value_);
}

char Field::PasswordChar() const { return FirstOf(Settings().Password); }

void Field::Carry(SnapshotCarrier& carry) {
  carry(style_);
  carry(flags_);
  carry(length_);
  carry(row_);
  carry(col_);
  carry(touched_);
  carry(freshFocus_);
  carry(value_);
}

}  // namespace quillmark
