#pragma once
// A whole state sent to a standby over many turns of the loop, and what
// that asks of the changes made meanwhile. The standby empties its copy when
// the whole state begins; each session then arrives whole, in turn or out of
// turn (its start, its takeover, the standby asking for it). A change to a
// session not yet sent is not sent at all: the session goes whole later,
// with the change in it, so the change is neither lost nor applied twice.
// One that has been sent takes every change after it, in order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillmark {

class WholeSend {
 public:
  // The sessions registered now, in registry order.
  void Begin(std::vector<int32_t> ids) {
    order_ = std::move(ids);
    next_ = 0;
    pending_.clear();
    pending_.insert(order_.begin(), order_.end());
    underWay_ = true;
  }
  // Between Begin and Finish: the standby's copy is being filled.
  bool UnderWay() const { return underWay_; }
  // Not yet sent: a change to it waits in the session itself.
  bool Pending(int32_t id) const { return !pending_.empty() && pending_.count(id) != 0; }
  // Sent whole out of turn, or ended: its turn is passed over.
  void Sent(int32_t id) { pending_.erase(id); }
  // The next session to send in turn, taken off the pending ones; none when
  // every one has gone.
  std::optional<int32_t> Next() {
    while (next_ < order_.size()) {
      const int32_t id = order_[next_++];
      if (pending_.erase(id) != 0) return id;
    }
    return std::nullopt;
  }
  void Finish() {
    order_.clear();
    next_ = 0;
    pending_.clear();
    underWay_ = false;
  }

 private:
  std::vector<int32_t> order_;
  size_t next_ = 0;
  std::unordered_set<int32_t> pending_;
  bool underWay_ = false;
};

}  // namespace quillmark
