#pragma once
// One run of positions on a screen line: an entry field the operator types
// into, or a fixed field that only shows text. Draws itself through the
// client and edits its own value with local echo.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Trace.h"
#include "screen/Reply.h"

namespace quillmark {

class SnapshotCarrier;

class IClient;
class Config;

class Field {
 public:
  // Style bits.
  static constexpr int32_t kEntry = 0x03;
  static constexpr int32_t kTransmitOnEntry = 0x04;
  static constexpr int32_t kPassword = 0x08;
  static constexpr int32_t kRightJustified = 0x10;
  static constexpr int32_t kNumeric = 0x20;
  // Flags bits.
  static constexpr int32_t kHidden = 0x02;
  static constexpr int32_t kAutoAdvance = 0x08;
  static constexpr int32_t kVideo = 0x30;
  static constexpr int32_t kBlinking = 0x10;
  static constexpr int32_t kBold = 0x20;
  static constexpr int32_t kReverse = 0x30;

  int32_t ID() const { return id_; }
  int32_t Style() const { return style_; }
  void Style(int32_t value) { style_ = value, touched_ = true; }
  int32_t Flags() const { return flags_; }
  void Flags(int32_t value) { flags_ = value, touched_ = true; }
  int32_t Length() const { return length_; }
  void Length(int32_t value) { length_ = value, touched_ = true; }
  const std::string& Value() const { return value_; }
  void Value(std::string_view value) { value_ = value, touched_ = true; }
  int32_t Row() const { return row_; }
  void Row(int32_t value) { row_ = value, touched_ = true; }
  int32_t Col() const { return col_; }
  void Col(int32_t value) { col_ = value, touched_ = true; }
  bool Touched() const { return touched_; }
  void Touched(bool value) { touched_ = value; }
  bool FreshFocus() const { return freshFocus_; }
  void Client(IClient* client) { client_ = client; }

  bool IsEntryField() const { return (style_ & kEntry) == kEntry; }
  bool IsTransmitOnEntry() const { return (style_ & kTransmitOnEntry) != 0; }
  bool IsPassword() const { return (style_ & kPassword) != 0; }
  bool IsRightJustified() const { return (style_ & kRightJustified) != 0; }
  bool IsNumeric() const { return (style_ & kNumeric) != 0; }
  bool IsHidden() const { return (flags_ & kHidden) != 0; }
  bool IsAutoAdvance() const { return (flags_ & kAutoAdvance) != 0; }

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, int32_t FieldID,
                  const Config* config);
  void Terminate();
  void EraseField();
  void Display();
  void SetFocus();
  bool KeyPress(std::string_view Key);
  // What the field shows, each rule kept here for the drawing above and
  // for a screen drawn afresh from the model. A password character shows
  // as the Password setting when typed and as kRedrawnPassword when the
  // field is drawn, whatever the setting.
  static constexpr char kRedrawnPassword = '*';
  // The field's text with each password character as `password`: an entry
  // field's value cut to Length and filled with the Entry character, on the
  // left when right-justified; a fixed field's value cut or padded with
  // spaces, never masked. Valid until the next call or the next change.
  std::string_view ShownText(char password) const;
  // The password character the terminal shows now: a value typed since the
  // field was last drawn shows the typing echo.
  char ShownPassword() const;
  // The field's video attribute, always from normal.
  void Video(IClient& out) const;
  // Where the cursor stands while the field has it: on the last position
  // when right-justified, else on the first until a key is handled, then
  // after the value (on the last position once full).
  int32_t FocusCol() const;
  // The field as the terminal shows it, and the cursor in it, drawn on
  // `out`; the field itself is not changed.
  void DrawOn(IClient& out) const;
  void FocusOn(IClient& out) const;

  // Appends the field's reply group ("=", ID, length, value) to the reply,
  // and to its trace copy with a password value masked by `mask`. Fails
  // when the ID or the length cannot be one character.
  void AppendReply(Reply& reply, char mask) const;
  // A live upgrade: the field's whole state, carried either way.
  void Carry(SnapshotCarrier& carry);

 private:
  bool DeleteKey(std::string_view Key);
  bool OtherKey(std::string_view Key);
  void RenderVideo();
  void UpdateEntryField();
  void UpdateFixedField();
  std::string_view EntryFieldText();

  void Draw();
  // Redraws the whole field as typing shows it: right-justified fields.
  void DrawTyped();
  void SendRepeated(char c, int32_t count);
  IClient& Out() const;
  Error NegativeLength() const;
  const Config& Settings() const;
  char EntryChar() const;
  char PasswordChar() const;

  int32_t id_ = 0;
  int32_t style_ = 0;
  int32_t flags_ = 0;
  int32_t length_ = 0;
  int32_t row_ = 0;
  int32_t col_ = 0;
  bool touched_ = false;
  bool freshFocus_ = false;
  std::string value_;
  IClient* client_ = nullptr;
  const Config* config_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
};

}  // namespace quillmark
