#pragma once
// One function per class carries its part of a live upgrade's snapshot both
// ways: the same calls write it when saving and read it back when
// restoring, so the two directions cannot come apart. A class writes
//
//   void Carry(SnapshotCarrier& carry) { carry(rows_); carry(cols_); ... }
//
// and keeps what only one direction needs (objects made anew, a value
// worked out from others) small and beside the call it belongs to.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/Snapshot.h"

namespace quillmark {

class SnapshotCarrier {
 public:
  explicit SnapshotCarrier(SnapshotWriter& out) : out_(&out) {}
  explicit SnapshotCarrier(SnapshotReader& in) : in_(&in) {}

  bool Saving() const { return out_ != nullptr; }
  bool Restoring() const { return in_ != nullptr; }

  // As the writer's Int, Bool and Text; a 32-bit value read back refuses
  // one that does not fit.
  void operator()(int64_t& value);
  void operator()(int32_t& value);
  void operator()(bool& value);
  void operator()(std::string& value);
  // A steady time as its age in milliseconds: it means the same in the
  // next program.
  void Age(std::chrono::steady_clock::time_point& at);
  // A wall-clock time as milliseconds since the epoch.
  void Time(std::chrono::system_clock::time_point& at);
  // A stream descriptor, handed over beside the snapshot; -1 for none.
  void Descriptor(int& fd);

  // The entries of a table in order: their count, then each one's ID and
  // its own Carry. Restoring adds them to the table, which is empty.
  template <class Table>
  void Entries(Table& table) {
    int64_t count = table.Count();
    (*this)(count);
    if (Saving()) {
      table.ForEach([&](auto& entry) {
        int32_t id = entry.ID();
        (*this)(id);
        entry.Carry(*this);
      });
      return;
    }
    for (; count > 0; --count) {
      int32_t id = 0;
      (*this)(id);
      table.Add(id).Carry(*this);
    }
  }

 private:
  SnapshotWriter* out_ = nullptr;
  SnapshotReader* in_ = nullptr;
};

}  // namespace quillmark
