#pragma once
// The free IDs of one address-map entry, held as runs of consecutive free
// offsets: an entry of a million IDs costs nothing until its IDs are taken,
// and the lowest free one is found at once.

#include <cstdint>
#include <map>
#include <optional>

namespace quillmark {

class FreeIds {
 public:
  explicit FreeIds(uint32_t count = 0);

  uint32_t Count() const { return count_; }
  bool IsFree(uint32_t offset) const;
  // False when the offset is out of range or already taken.
  bool Take(uint32_t offset);
  // The lowest free offset, now taken; none when every one is.
  std::optional<uint32_t> TakeLowest();
  // The lowest free offset of first..last, now taken; none when every one is.
  std::optional<uint32_t> TakeLowestIn(uint32_t first, uint32_t last);
  // Gives a taken offset back; a free or out-of-range one is left alone.
  void Give(uint32_t offset);
  // Calls `taken` with every offset in use, lowest first; as cheap as the
  // IDs in use, however large the entry.
  template <class Taken>
  void ForEachTaken(Taken&& taken) const {
    uint32_t next = 0;
    for (const auto& [first, end] : runs_) {
      for (uint32_t k = next; k < first; ++k) taken(k);
      next = end;
    }
    for (uint32_t k = next; k < count_; ++k) taken(k);
  }

 private:
  using Runs = std::map<uint32_t, uint32_t>;  // first offset -> one past the last
  Runs::const_iterator RunHolding(uint32_t offset) const;

  uint32_t count_ = 0;
  Runs runs_;
};

}  // namespace quillmark
