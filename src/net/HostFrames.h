#pragma once
// Cuts a host connection's byte stream into frames at 0xFF 0xEF, whatever
// the read boundaries: what follows the last frame end of a block is kept
// and put in front of the next block.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark {

class HostFrames {
 public:
  static constexpr std::string_view kTerminator{"\xFF\xEF", 2};
  // An unterminated tail longer than this is dropped: no frame of this
  // protocol comes near it.
  static constexpr size_t kMaxTail = 64 * 1024;

  // Calls frame(packet) for every frame the block completes, in order, and
  // returns the length of a tail dropped for being too long (0 when none).
  template <class Frame>
  size_t Feed(std::string_view block, Frame&& frame) {
    std::string joined;
    std::string_view text = block;
    if (!tail_.empty()) {
      joined = std::move(tail_);
      tail_.clear();
      joined.append(block);
      text = joined;
    }
    size_t start = 0;
    for (size_t end; (end = text.find(kTerminator, start)) != text.npos; start = end + kTerminator.size())
      frame(text.substr(start, end - start));
    const std::string_view rest = text.substr(start);
    if (rest.size() > kMaxTail) return rest.size();
    tail_.assign(rest);
    return 0;
  }

  size_t Pending() const { return tail_.size(); }
  // A live upgrade: the half-received frame moves to the next program.
  const std::string& Tail() const { return tail_; }
  void Resume(std::string tail) { tail_ = std::move(tail); }

 private:
  std::string tail_;
};

}  // namespace quillmark
