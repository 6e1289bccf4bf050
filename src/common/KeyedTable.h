#pragma once
// A table in order of addition, keyed by text. Lookup is O(1); a walk stays
// valid while entries are removed or added during it, visits each entry that
// was present when it began at most once, and never visits an entry removed
// or added since it began.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/Error.h"

namespace quillmark {

enum class KeyCase { Sensitive, Insensitive };

template <class V>
class KeyedTable {
 public:
  explicit KeyedTable(KeyCase keyCase = KeyCase::Sensitive) : keyCase_(keyCase) {}
  KeyedTable(const KeyedTable&) = delete;
  KeyedTable& operator=(const KeyedTable&) = delete;

  // Fails with a duplicate-key error when the key is present.
  V& Add(std::string_view key, V value) {
    std::string folded = Fold(key);
    if (index_.count(folded)) throw Error::DuplicateKey("the key \"" + std::string(key) + "\" is in use");
    nodes_.push_back(Node{std::string(key), std::move(value), ++sequence_, true});
    auto it = std::prev(nodes_.end());
    index_.emplace(std::move(folded), it);
    ++count_;
    return it->value;
  }

  bool Exists(std::string_view key) const { return index_.count(Fold(key)) != 0; }

  // Fails with an absent-key error when the key is not present.
  V& Item(std::string_view key) {
    auto found = index_.find(Fold(key));
    if (found == index_.end()) throw Absent(key);
    return found->second->value;
  }

  V* Find(std::string_view key) {
    auto found = index_.find(Fold(key));
    return found == index_.end() ? nullptr : &found->second->value;
  }

  // Takes the entry out and hands its value to the caller, who decides when
  // it is destroyed. Fails with an absent-key error.
  V Remove(std::string_view key) {
    auto found = index_.find(Fold(key));
    if (found == index_.end()) throw Absent(key);
    auto it = found->second;
    index_.erase(found);
    V value = std::move(it->value);
    --count_;
    if (walks_ > 0) {
      it->live = false;  // erased when the last walk ends
      ++dead_;
    } else {
      nodes_.erase(it);
    }
    return value;
  }

  size_t Count() const { return count_; }

  // Calls visit(key, value) for every entry in order of addition.
  template <class Visit>
  void ForEach(Visit&& visit) {
    const uint64_t last = sequence_;
    ++walks_;
    struct EndWalk {
      KeyedTable* table;
      ~EndWalk() {
        if (--table->walks_ == 0 && table->dead_ > 0) table->Sweep();
      }
    } end{this};
    for (auto it = nodes_.begin(); it != nodes_.end() && it->sequence <= last; ++it) {
      if (it->live) visit(std::as_const(it->key), it->value);
    }
  }

  // Keys in order of addition, for callers that need a snapshot.
  template <class Out>
  void CollectKeys(Out& out) const {
    for (const auto& n : nodes_)
      if (n.live) out.push_back(n.key);
  }

  void Clear() {
    if (walks_ > 0) {
      // The values go when the walk ends: one of them may be the visited one.
      for (auto& n : nodes_)
        if (n.live) {
          n.live = false;
          ++dead_;
        }
      index_.clear();
      count_ = 0;
      return;
    }
    index_.clear();
    nodes_.clear();
    count_ = 0;
  }

 private:
  struct Node {
    std::string key;
    V value;
    uint64_t sequence;
    bool live;
  };

  static Error Absent(std::string_view key) {
    return Error::AbsentKey("no entry with the key \"" + std::string(key) + "\"");
  }

  std::string Fold(std::string_view key) const {
    std::string k(key);
    if (keyCase_ == KeyCase::Insensitive)
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
  }

  void Sweep() {
    nodes_.remove_if([](const Node& n) { return !n.live; });
    dead_ = 0;
  }

  KeyCase keyCase_;
  std::list<Node> nodes_;
  std::unordered_map<std::string, typename std::list<Node>::iterator> index_;
  uint64_t sequence_ = 0;
  size_t count_ = 0;
  size_t dead_ = 0;
  int walks_ = 0;
};

}  // namespace quillmark
