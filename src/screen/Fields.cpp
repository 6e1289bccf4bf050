#include "screen/Fields.h"

#include <algorithm>
#include <vector>

#include "client/IClient.h"
#include "common/SnapshotCarrier.h"
#include "common/Trap.h"
#include "config/Config.h"

namespace quillmark {

void Fields::Client(IClient* client) {
  Trap(error_, "Set Client", Code::Own, Pass::On, [&] {
    // Kept as well as passed on, because Add gives it to fields created later.
    client_ = client;
    ForEach([&](Field& f) { f.Client(client); });
  });
}

void Fields::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                        const Config* config) {
  processTrace_ = processTrace;
  config_ = config;
  trace_ = objectTrace.CreateChild("Fields");
  error_ = trace_.ErrorObject();
}

void Fields::Terminate() {
  ForEach([](Field& f) { Ignore([&] { f.Terminate(); }); });
  found_ = nullptr;
  fields_.Clear();
  client_ = nullptr;
  config_ = nullptr;
}

Field& Fields::Item(int32_t FieldID) {
  if (Field* field = Find(FieldID)) return *field;
  throw Error::AbsentKey("no field " + std::to_string(FieldID) + " on the page");
}

// The reference stays good until the field is removed: the table holds a pointer to the field, not
// the field itself. The new field has no style, length or value yet; the caller sets them.
Field& Fields::Add(int32_t FieldID) {
  if (Exists(FieldID)) throw Error::DuplicateKey("field " + std::to_string(FieldID) + " is on the page already");
  auto field = std::make_unique<Field>();
  field->Initialize(processTrace_, trace_, FieldID, config_);
  field->Client(client_);
  return *fields_.Add(Key(FieldID), std::move(field));
}

Field* Fields::Find(int32_t FieldID) {
  // foundID_ means something only while found_ is set. A miss is not remembered, so a field added
  // later under that ID is still found.
  if (found_ && foundID_ == FieldID) return found_;
  auto* f = fields_.Find(Key(FieldID));
  if (!f) return nullptr;
  found_ = f->get();
  foundID_ = FieldID;
  return found_;
}

void Fields::Remove(int32_t FieldID) {
  Trap(error_, "Remove", Code::Own, Pass::Off, [&] {
    // Item fails for an absent ID, before anything changes. It also makes this field the
    // remembered one, so the pointer must be dropped before the table destroys the field.
    Item(FieldID).EraseField();
    if (foundID_ == FieldID) found_ = nullptr;
    fields_.Remove(Key(FieldID));
  });
}

// The screen is erased as a whole, so the fields are not blanked one by one.
void Fields::RemoveAll() {
  found_ = nullptr;
  fields_.Clear();
  // Checked after clearing, so without a connection the fields are gone even though this fails.
  if (!client_) throw Error::AbsentObject("the fields have no connection to draw on");
  client_->EraseScreen();
}

std::vector<int32_t> Fields::SortedEntryIDs() {
  std::vector<int32_t> ids;
  ForEach([&](Field& f) {
    if (f.IsEntryField()) ids.push_back(f.ID());
  });
  // Sorts by number, so 9 comes before 10, whatever order the fields were added in. Hidden entry
  // fields are included.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Navigation follows the IDs the host chose; an ID that is no entry field
// leads to the first one going forward.
int32_t Fields::NextEntryField(int32_t StartFieldID) {
  return Trap(error_, "NextEntryField", Code::Own, Pass::On, [&] {
    const auto ids = SortedEntryIDs();
    if (ids.empty()) return -1;
    // With entry fields 2, 5 and 9, 5 leads to 9, and 9 wraps round to 2. An unknown 7 also leads
    // to 2. Without entry fields the result is -1.
    auto it = std::find(ids.begin(), ids.end(), StartFieldID);
    if (it != ids.end() && std::next(it) != ids.end()) return *std::next(it);
    return ids.front();
  });
}

int32_t Fields::PreviousEntryField(int32_t StartFieldID) {
  return Trap(error_, "PreviousEntryField", Code::Own, Pass::On, [&] {
    const auto ids = SortedEntryIDs();
    if (ids.empty()) return -1;
    // With 2, 5 and 9, 5 leads to 2, and 2 wraps round to 9; an unknown 7 leads to 9 as well.
    auto it = std::find(ids.begin(), ids.end(), StartFieldID);
    if (it != ids.end() && it != ids.begin()) return *std::prev(it);
    return ids.back();
  });
}

void Fields::Display() {
  Trap(error_, "Display", Code::Own, Pass::On, [&] { ForEach([](Field& f) { f.Display(); }); });
}

void Fields::DisplayRow(int32_t Row) {
  Trap(error_, "DisplayRow", Code::Own, Pass::On, [&] {
    ForEach([&](Field& f) {
      if (f.Row() != Row) return;
      // Display skips an untouched field, so the mark is set to force the drawing and is cleared
      // again by it.
      f.Touched(true);
      f.Display();
    });
  });
}

void Fields::TouchRow(int32_t Row) {
  Trap(error_, "TouchRow", Code::Own, Pass::On, [&] {
    ForEach([&](Field& f) {
      if (f.Row() == Row) f.Touched(true);
    });
  });
}

static bool Reported(const Field& f) { return f.Touched() && !f.IsHidden(); }

// A reply gives ID and length one character each; a field that cannot be
// written so fails the whole reply before any mark is cleared, so the
// operator's changes are still there for the next one.
void Fields::CheckReportable(Field& field) {
  // The range spans 256 numbers, as many as one byte can tell apart.
  const bool idFits = field.ID() >= -48 && field.ID() <= 207;
  if (idFits && field.Value().size() <= kMaxReplyValue) return;
  throw Error(ErrorNumber::InvalidArgument,
              "Field " + std::to_string(field.ID()) + " cannot be reported: value of " +
                  std::to_string(field.Value().size()) + " characters, at most " +
                  std::to_string(kMaxReplyValue));
}

Reply Fields::GetTouchedValues() {
  return Trap(error_, "GetTouchedValues", Code::Own, Pass::On, [&] {
    // The first pass only checks and the second builds and clears. In a single pass, a bad field
    // late in the order would fail the reply after earlier fields had lost their marks.
    ForEach([&](Field& f) {
      if (Reported(f)) CheckReportable(f);
    });
    const char mask = config_ ? config_->PasswordMask() : '*';
    Reply reply;
    ForEach([&](Field& f) {
      if (!Reported(f)) return;
      f.AppendReply(reply, mask);
      f.Touched(false);
    });
    return reply;
  });
}

void Fields::Carry(SnapshotCarrier& carry) { carry.Entries(*this); }

}  // namespace quillmark
