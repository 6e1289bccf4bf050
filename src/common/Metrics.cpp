#include "common/Metrics.h"

namespace quillmark {

namespace {
const std::chrono::system_clock::time_point processStart = std::chrono::system_clock::now();
}  // namespace

double ProcessStartSeconds() {
  return std::chrono::duration<double>(processStart.time_since_epoch()).count();
}

Metrics& Counters() {
  static Metrics metrics;
  return metrics;
}

void Metrics::ReplySent(const void* host, int32_t terminalID) {
  ++replies;
  Waiting& waiting = waiting_[terminalID];
  waiting.host = host;
  waiting.since = std::chrono::steady_clock::now();
}

void Metrics::CommandArrived(const void* host, int32_t terminalID) {
  auto it = waiting_.find(terminalID);
  if (it == waiting_.end() || it->second.host == nullptr || it->second.host != host) return;
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - it->second.since;
  it->second.host = nullptr;
  ObserveResponse(waited.count());
}

void Metrics::ObserveResponse(double seconds) {
  size_t bucket = 0;
  while (bucket < kResponseBuckets.size() && seconds > kResponseBuckets[bucket]) ++bucket;
  ++responseCounts[bucket];
  responseSum += seconds;
  ++responseCount;
}

}  // namespace quillmark
