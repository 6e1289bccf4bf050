#include "common/TraceErrorLimit.h"

namespace quillmark {

bool TraceErrorLimit::Admit(std::string_view channel, std::string_view source, std::string_view message,
                            int64_t time) {
  // The error is its code and number; the description may name what
  // differs from one to the next (a terminal ID) and is not compared.
  const size_t close = message.find(')');
  const std::string_view error = close == message.npos ? message : message.substr(0, close + 1);
  key_.assign(channel).append(1, '\t').append(source).append(1, '\t').append(error);
  auto [it, fresh] = windows_.try_emplace(key_);
  Window& w = it->second;
  if (fresh || time >= w.start + kSecond) {
    if (fresh) {
      w.channel.assign(channel);
      w.source.assign(source);
    }
    w.start = time;
    w.written = 0;
    w.held = 0;
    nextDue_ = std::min(nextDue_, time + kSecond);
  }
  if (w.written < kLinesPerSecond) {
    ++w.written;
    return true;
  }
  if (w.held++ == 0) w.first.assign(message);
  return false;
}

std::string_view TraceErrorLimit::SummaryText(Window& w) {
  w.text = w.first;
  if (w.held > 1) w.text.append(" (").append(std::to_string(w.held - 1)).append(" more like this in the last second)");
  return w.text;
}

}  // namespace quillmark
