/*
 * Times how long each host takes to answer a reply and formats times as text. ReplySent starts a
 * wait for a terminal, the next CommandArrived from the same host ends it, and ObserveResponse
 * files the result in the histogram.
 */
#include "common/Metrics.h"

#include <cstdio>

namespace quillmark {

namespace {
const std::chrono::system_clock::time_point processStart = std::chrono::system_clock::now();
}  // namespace

int64_t ProcessStartMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(processStart.time_since_epoch()).count();
}

std::string MillisecondsAsSeconds(int64_t milliseconds) {
  const bool negative = milliseconds < 0;
  // Negating in unsigned arithmetic keeps the lowest int64_t from overflowing.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(milliseconds) : static_cast<uint64_t>(milliseconds);
  std::string fraction = std::to_string(magnitude % 1000);
  // Pads to three digits: -1042 leaves 42, which becomes "042" and gives "-1.042".
  fraction.insert(0, 3 - fraction.size(), '0');
  return (negative ? "-" : "") + std::to_string(magnitude / 1000) + "." + fraction;
}

std::string SecondsText(double seconds) {
  char text[64];
  snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

Metrics& Counters() {
  static Metrics metrics;
  return metrics;
}

void Metrics::ReplySent(const void* host, int32_t terminalID) {
  ++replies;
  // A second reply before any command restarts the clock.
  Waiting& waiting = waiting_[terminalID];
  waiting.host = host;
  waiting.since = std::chrono::steady_clock::now();
}

void Metrics::CommandArrived(const void* host, int32_t terminalID) {
  auto it = waiting_.find(terminalID);
  if (it == waiting_.end() || it->second.host == nullptr || it->second.host != host) return;
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - it->second.since;
  // Ends the wait, so further commands are not counted until another reply.
  it->second.host = nullptr;
  ObserveResponse(waited.count());
}

void Metrics::ObserveResponse(double seconds) {
  // Bounds are inclusive: 0.005 lands in bucket 2, and anything above 30 in the extra last slot.
  size_t bucket = 0;
  while (bucket < kResponseBuckets.size() && seconds > kResponseBuckets[bucket]) ++bucket;
  ++responseCounts[bucket];
  responseSum += seconds;
  ++responseCount;
}

}  // namespace quillmark
