/*
 * Keeps the free offsets as sorted half-open runs that neither overlap nor touch. Taking an offset
 * cuts its run into at most two, and giving one back joins it to the free runs on either side, so
 * an entry with nothing in use is a single run again.
 */
#include "config/FreeIds.h"

namespace quillmark {

FreeIds::FreeIds(uint32_t count) : count_(count) {
  if (count_ > 0) runs_.emplace(0, count_);
}

// The run before the first one that starts past offset is the only one that can hold it.
FreeIds::Runs::const_iterator FreeIds::RunHolding(uint32_t offset) const {
  auto after = runs_.upper_bound(offset);
  if (after == runs_.begin()) return runs_.end();
  auto run = std::prev(after);
  return offset < run->second ? run : runs_.end();
}

bool FreeIds::IsFree(uint32_t offset) const { return RunHolding(offset) != runs_.end(); }

bool FreeIds::Take(uint32_t offset) {
  auto run = RunHolding(offset);
  if (run == runs_.end()) return false;
  // Copied out first, since erasing the run invalidates the iterator.
  const uint32_t first = run->first, end = run->second;
  runs_.erase(run);
  if (first < offset) runs_.emplace(first, offset);
  if (offset + 1 < end) runs_.emplace(offset + 1, end);
  return true;
}

std::optional<uint32_t> FreeIds::TakeLowest() {
  if (runs_.empty()) return std::nullopt;
  const uint32_t offset = runs_.begin()->first;
  Take(offset);
  return offset;
}

std::optional<uint32_t> FreeIds::TakeLowestIn(uint32_t first, uint32_t last) {
  auto run = RunHolding(first);
  // With 0-3 and 7-12 free, asking for 5..9 finds no run at 5, moves on to the next and takes 7;
  // asking for 5..6 yields none.
  if (run == runs_.end()) run = runs_.upper_bound(first);
  if (run == runs_.end()) return std::nullopt;
  const uint32_t offset = run->first < first ? first : run->first;
  if (offset > last) return std::nullopt;
  Take(offset);
  return offset;
}

void FreeIds::Give(uint32_t offset) {
  if (offset >= count_ || IsFree(offset)) return;
  uint32_t first = offset, end = offset + 1;
  auto after = runs_.lower_bound(offset);
  if (after != runs_.end() && after->first == end) {
    end = after->second;
    after = runs_.erase(after);
  }
  if (after != runs_.begin()) {
    auto before = std::prev(after);
    if (before->second == offset) {
      first = before->first;
      runs_.erase(before);
    }
  }
  runs_.emplace(first, end);
}

}  // namespace quillmark
