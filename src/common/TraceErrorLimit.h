#pragma once
// Keeps a flood of one error from filling the trace and rolling its history
// away: of the error lines of one channel, source and error (code and
// number) the first 10 within a second are written; the rest of that second
// are counted, and when the second is over one line stands for them, the
// first of them with "(N more like this in the last second)". Used by the
// trace writer's thread, on the record times.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmark {

class TraceErrorLimit {
 public:
  static constexpr int kLinesPerSecond = 10;
  static constexpr int64_t kSecond = 1'000'000'000;

  // The line that stands for the errors not written in one second.
  struct Summary {
    int64_t time;  // the end of the second, nanoseconds since the epoch
    std::string_view channel, source, message;
  };

  // Whether the error line at `time` (nanoseconds) is written. `message` is
  // the error report's message, "code (number) description".
  bool Admit(std::string_view channel, std::string_view source, std::string_view message, int64_t time);
  // The earliest time at which a second ends; EmitDue does nothing before.
  int64_t NextDue() const { return nextDue_; }
  // Hands `write` the summary of every second over by `time` that held
  // errors not written, and forgets every second that is over.
  template <class Write>
  void EmitDue(int64_t time, Write&& write) {
    if (time < nextDue_) return;
    nextDue_ = kNever;
    for (auto it = windows_.begin(); it != windows_.end();) {
      Window& w = it->second;
      const int64_t end = w.start + kSecond;
      if (end > time) {
        nextDue_ = std::min(nextDue_, end);
        ++it;
        continue;
      }
      if (w.held > 0) write(Summary{end, w.channel, w.source, SummaryText(w)});
      it = windows_.erase(it);
    }
  }
  // Every pending summary now, stamped no later than `time` (at shutdown).
  template <class Write>
  void EmitAll(int64_t time, Write&& write) {
    for (auto& [key, w] : windows_)
      if (w.held > 0) write(Summary{std::min(time, w.start + kSecond), w.channel, w.source, SummaryText(w)});
    windows_.clear();
    nextDue_ = kNever;
  }

 private:
  static constexpr int64_t kNever = INT64_MAX;
  struct Window {
    int64_t start = 0;
    int written = 0;
    uint64_t held = 0;  // errors of this second not written
    std::string channel, source;
    std::string first;  // the first of them
    std::string text;   // the summary's message
  };
  std::string_view SummaryText(Window& w);

  std::unordered_map<std::string, Window> windows_;
  std::string key_;
  int64_t nextDue_ = kNever;
};

}  // namespace quillmark
