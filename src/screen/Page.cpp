#include "screen/Page.h"

#include "client/IClient.h"
#include "common/SnapshotCarrier.h"
#include "common/Trap.h"
#include "common/modNetUtils.h"

namespace quillmark {

Fields& Page::Fields() {
  // Terminate drops the fields, so a later call ends here with an error instead of a null
  // dereference.
  if (!fields_) throw Error::AbsentObject("page " + std::to_string(id_) + " has no fields: it has ended");
  return *fields_;
}

// An entry field takes the focus and becomes both current and previous. A fixed field leaves the
// current one alone and only copies it to previous. An unknown ID resets both to -1, while an
// explicit -1 resets the current one and keeps the previous.
void Page::CurrentField(int32_t value) {
  Trap(error_, "Let CurrentField", Code::k100, Pass::On, [&] {
    if (value == -1) {
      currentField_ = -1;
      return;
    }
    Field* field = Fields().Find(value);
    if (field && field->IsEntryField()) {
      currentField_ = value;
      field->SetFocus();
      previousField_ = value;
    } else if (field) {
      previousField_ = currentField_;
    } else {
      currentField_ = -1;
      previousField_ = -1;
    }
  });
}

void Page::Client(IClient* client) {
  Trap(error_, "Let Client", Code::k100, Pass::On, [&] {
    client_ = client;
    Fields().Client(client);
  });
}

void Page::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, int32_t PageID,
                      const Config* config, int32_t rows, int32_t cols) {
  // The trace and error objects are made outside the Trap, since the Trap itself needs error_.
  trace_ = objectTrace.CreateChild("Page");
  error_ = trace_.ErrorObject();
  Trap(error_, "Initialize", Code::k100, Pass::On, [&] {
    id_ = PageID;
    config_ = config;
    rows_ = rows;
    cols_ = cols;
    currentField_ = -1;
    heyYouActive_ = false;
    fields_ = std::make_unique<quillmark::Fields>();
    fields_->Initialize(processTrace, trace_, config);
  });
}

void Page::Terminate() {
  if (fields_) Ignore([&] { fields_->Terminate(); });
  fields_.reset();
  client_ = nullptr;
  host_ = nullptr;
  config_ = nullptr;
}

// An advisory display draws the touched fields but does not choose a field or place the cursor.
void Page::Display(bool Advisory) {
  Trap(error_, "Display", Code::k100, Pass::On, [&] {
    Fields().Display();
    if (!Advisory) {
      if (heyYouActive_) {
        Fields().Item(kHeyYouAnswer).SetFocus();
      } else if (Field* current = Fields().Find(currentField_)) {
        // The current ID can belong to a fixed field if its style changed after it was chosen; the
        // first entry field then takes over.
        if (!current->IsEntryField()) MoveFirstField();
        HomeOrFocus();
      } else {
        // The current ID is -1 or no longer on the page, so moving on from it leads to the first
        // entry field.
        MoveNextField();
        if (currentField_ == -1) Out().CursorHome();
      }
    }
    previousField_ = currentField_;
    Out().Commit();
  });
}

void Page::DisplayRow(int32_t Row) {
  Trap(error_, "DisplayRow", Code::k100, Pass::On, [&] {
    Fields().DisplayRow(Row);
    if (heyYouActive_)
      Fields().Item(kHeyYouAnswer).SetFocus();
    else if (currentField_ >= 0)
      Fields().Item(currentField_).SetFocus();
    Out().Commit();
  });
}

// Adds the prompt's fields without drawing them: the setters mark them touched, and the next
// Display shows them.
void Page::StartHeyYou(int32_t answerLength, int32_t promptLength, std::string_view promptText) {
  Trap(error_, "StartHeyYou", Code::k100, Pass::On, [&] {
    heyYouActive_ = true;
    Field& prompt = Fields().Add(kHeyYouPrompt);
    prompt.Col(1);
    prompt.Row(rows_);
    prompt.Length(promptLength);
    prompt.Value(promptText);
    prompt.Flags(Field::kBlinking);
    // Not an entry field: that needs both bits of kEntry (0x03), and 1 sets just one.
    prompt.Style(1);

    Field& answer = Fields().Add(kHeyYouAnswer);
    answer.Col(promptLength + 1);
    answer.Row(rows_);
    answer.Length(answerLength);
    answer.Flags(0);
    answer.Style(Field::kEntry);

    // Blanks the rest of the bottom row.
    if (answerLength + promptLength < cols_) {
      // With 80 columns, a prompt of 20 and an answer of 5, the prompt covers columns 1 to 20 and
      // the answer 21 to 25. The filler starts at 26 and is 55 long, ending at 80.
      const int32_t rest = cols_ - answerLength - promptLength;
      Field& filler = Fields().Add(kHeyYouFiller);
      filler.Col(answerLength + promptLength + 1);
      filler.Row(rows_);
      filler.Length(rest);
      filler.Value(std::string(static_cast<size_t>(rest), ' '));
      filler.Flags(0);
      filler.Style(1);
    }
    Out().Bell();
  });
}

Reply Page::FunctionKey(int32_t FunctionKey) {
  return Trap(error_, "FunctionKey", Code::k100, Pass::On, [&] {
    if (!heyYouActive_) {
      // Built before the values are collected: a number that cannot become one character fails
      // here, while the touched marks are still set.
      const char header[] = {'R', 'F', NumberToChar(FunctionKey), NumberToChar(currentField_)};
      return WithHeader(std::string_view(header, sizeof header), Fields().GetTouchedValues());
    }
    // During the prompt, any function key but 0 gives an empty reply and changes nothing.
    if (FunctionKey != 0) return Reply{};
    return AnswerHeyYou();
  });
}

// Enter ends the prompt: the answer goes back, the prompt leaves the
// bottom row, and the page's own fields there are drawn again next time.
Reply Page::AnswerHeyYou() {
  // Copied, because removing the field below destroys its value.
  const std::string answer = Fields().Item(kHeyYouAnswer).Value();
  Reply reply;
  reply.Data = "R?";
  // An answer of "YES" gives "R?", the character for 3, then "YES".
  reply.Data += NumberToChar(static_cast<int32_t>(answer.size()));
  reply.Data += answer;
  reply.TraceData = reply.Data;
  Fields().Remove(kHeyYouAnswer);
  Fields().Remove(kHeyYouPrompt);
  // The filler exists only if the prompt and answer left part of the row free, and Remove looks
  // the field up with Item, which fails on an absent ID.
  if (Fields().Exists(kHeyYouFiller)) Fields().Remove(kHeyYouFiller);
  Fields().TouchRow(rows_);
  heyYouActive_ = false;
  return reply;
}

Reply Page::TransmitOnEntry() {
  return Trap(error_, "TransmitOnEntry", Code::k100, Pass::On, [&] {
    // Names the previous field because MoveField has already made the next one current when
    // leaving a changed field asks for this reply.
    const char header[] = {'R', '%', NumberToChar(previousField_)};
    return WithHeader(std::string_view(header, sizeof header), Fields().GetTouchedValues());
  });
}

// True asks the caller to transmit. That happens only when a transmit-on-entry field fills up; the
// cursor then stays in it. A filled auto-advance field moves on and gives false, and so does any
// key typed into the prompt's answer.
bool Page::KeyPress(std::string_view Key) {
  return Trap(error_, "KeyPress", Code::k100, Pass::On, [&] {
    if (heyYouActive_) {
      Fields().Item(kHeyYouAnswer).KeyPress(Key);
      return false;
    }
    // With no current field the key is dropped without a bell.
    if (currentField_ < 0) return false;
    Field& target = Fields().Item(currentField_);
    const bool filled = target.KeyPress(Key);
    if (target.IsTransmitOnEntry()) return filled;
    return filled ? MoveNextField() : false;
  });
}

void Page::MoveToCurrentField() {
  Trap(error_, "MoveToCurrentField", Code::k100, Pass::On, [&] {
    if (heyYouActive_)
      Fields().Item(kHeyYouAnswer).SetFocus();
    else
      HomeOrFocus();
  });
}

void Page::FocusOn(IClient& out) {
  Field* answer = heyYouActive_ ? Fields().Find(kHeyYouAnswer) : nullptr;
  // If the prompt is active but its answer field is missing, the current field is used, and
  // failing that the cursor goes home.
  if (Field* field = answer ? answer : Fields().Find(currentField_))
    field->FocusOn(out);
  else
    out.CursorHome();
}

void Page::MoveFirstField() {
  Trap(error_, "MoveFirstField", Code::k100, Pass::On, [&] {
    if (heyYouActive_) {
      Fields().Item(kHeyYouAnswer).SetFocus();
      return;
    }
    // -1 normally matches no entry field, and NextEntryField answers such an ID with the lowest
    // entry field, or with -1 when the page has none.
    currentField_ = Fields().NextEntryField(-1);
    previousField_ = currentField_;
    HomeOrFocus();
  });
}

bool Page::MoveNextField() {
  return Trap(error_, "MoveNextField", Code::k100, Pass::On, [&] { return MoveField(true); });
}

bool Page::MovePreviousField() {
  return Trap(error_, "MovePreviousField", Code::k100, Pass::On, [&] { return MoveField(false); });
}

// Leaving a changed transmit-on-entry field asks the caller to transmit.
bool Page::MoveField(bool forward) {
  if (heyYouActive_) {
    Fields().Item(kHeyYouAnswer).SetFocus();
    return false;
  }
  Field* current = Fields().Find(currentField_);
  // Worked out before the move, while currentField_ still names the field being left.
  const bool result = current && current->IsTransmitOnEntry() && current->Touched();
  previousField_ = currentField_;
  currentField_ = forward ? Fields().NextEntryField(currentField_)
                          : Fields().PreviousEntryField(currentField_);
  // With no field to leave, the previous one becomes the new current one. Moving from -1 to field
  // 2 sets both to 2.
  if (previousField_ < 0) previousField_ = currentField_;
  HomeOrFocus();
  return result;
}

void Page::HomeOrFocus() {
  if (currentField_ < 0)
    Out().CursorHome();
  else
    Fields().Item(currentField_).SetFocus();
}

IClient& Page::Out() const {
  if (!client_) throw Error::AbsentObject("page " + std::to_string(id_) + " has no connection to draw on");
  return *client_;
}

// Puts the same header on the data and on the trace copy, and keeps the two apart, so password
// values stay masked in the trace.
Reply Page::WithHeader(std::string_view header, Reply touched) {
  Reply reply;
  reply.Data.reserve(header.size() + touched.Data.size());
  reply.Data.append(header).append(touched.Data);
  reply.TraceData.append(header).append(touched.TraceData);
  return reply;
}

void Page::Carry(SnapshotCarrier& carry) {
  carry(currentField_);
  carry(previousField_);
  carry(heyYouActive_);
  Fields().Carry(carry);
}

}  // namespace quillmark
