#pragma once
// The fields of one page: owned, found by ID, kept in the order the host
// last defined them. Draws them, marks rows, chooses the next entry field
// and builds the touched values of a reply.

#include <cstdint>
#include <memory>
#include <string>

#include "common/KeyedTable.h"
#include "common/Trace.h"
#include "screen/Field.h"
#include "screen/Reply.h"

namespace quillmark {

class SnapshotCarrier;

class IClient;
class Config;

class Fields {
 public:
  // The longest value whose length still fits one reply character.
  static constexpr size_t kMaxReplyValue = 207;

  int32_t Count() const { return static_cast<int32_t>(fields_.Count()); }
  // Visits every field in the order of addition.
  template <class Visit>
  void ForEach(Visit&& visit) {
    fields_.ForEach([&](const std::string&, std::unique_ptr<Field>& f) { visit(*f); });
  }

  void Client(IClient* client);
  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, const Config* config);
  void Terminate();

  // Fails when the ID is present.
  Field& Add(int32_t FieldID);
  bool Exists(int32_t FieldID) const { return fields_.Exists(Key(FieldID)); }
  // Fails when the ID is absent.
  // Fails when the ID is absent.
  Field& Item(int32_t FieldID);
  Field* Find(int32_t FieldID);
  void Remove(int32_t FieldID);
  void RemoveAll();

  int32_t NextEntryField(int32_t StartFieldID);
  int32_t PreviousEntryField(int32_t StartFieldID);

  void Display();
  void DisplayRow(int32_t Row);
  void TouchRow(int32_t Row);
  // "=", ID, value length, value for every touched, visible field, and the
  // same with password values masked for the trace. Clears Touched on what
  // it reports, and only once every field is known to fit a reply.
  Reply GetTouchedValues();
  // A live upgrade: every field in order, carried either way (restored
  // into an empty set).
  void Carry(SnapshotCarrier& carry);

 private:
  static std::string Key(int32_t FieldID) { return std::to_string(FieldID); }
  std::vector<int32_t> SortedEntryIDs();
  void CheckReportable(Field& field);

  KeyedTable<std::unique_ptr<Field>> fields_;
  // The field Find gave last (the current one, asked for on every typed
  // key): found again without building and hashing its text key.
  Field* found_ = nullptr;
  int32_t foundID_ = 0;
  IClient* client_ = nullptr;
  const Config* config_ = nullptr;
  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
};

}  // namespace quillmark
