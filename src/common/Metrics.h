#pragma once
// Counts of what the server did, for the console's metrics. Plain integers:
// only the event thread changes or reads them.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quillmark {

class Metrics {
 public:
  // Upper bounds in seconds of the host response histogram: a host that
  // answers in a millisecond and one that takes ten seconds both fall inside.
  static constexpr std::array<double, 14> kResponseBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,  0.5,    1,     2.5,  5,     10,  30};

  uint64_t terminalsAccepted = 0;
  uint64_t terminalsRefused = 0;
  uint64_t hostsAccepted = 0;
  uint64_t hostsRefused = 0;
  uint64_t replies = 0;
  uint64_t bytesToTerminals = 0;
  uint64_t bytesFromTerminals = 0;
  uint64_t bytesToHosts = 0;
  uint64_t bytesFromHosts = 0;
  uint64_t tlsHandshakeFailures = 0;
  uint64_t sshHandshakeFailures = 0;

  // The histogram: counts per bucket (not cumulative), then the rest.
  std::array<uint64_t, kResponseBuckets.size() + 1> responseCounts{};
  double responseSum = 0;
  uint64_t responseCount = 0;

  // A session sent its host a reply; the host's next command string for the
  // same terminal ends the wait.
  void ReplySent(const void* host, int32_t terminalID);
  void CommandArrived(const void* host, int32_t terminalID);
  void ObserveResponse(double seconds);

 private:
  struct Waiting {
    const void* host = nullptr;
    std::chrono::steady_clock::time_point since{};
  };
  // One entry per terminal that ever replied, reused for each reply, so a
  // reply does not allocate.
  std::unordered_map<int32_t, Waiting> waiting_;
};

// The process's one set of counts.
Metrics& Counters();
// When the process started, in milliseconds since the epoch.
int64_t ProcessStartMilliseconds();
// A time in whole milliseconds as seconds with three decimals, exactly
// ("1712345678.042"): a double's shortest text would round a date.
std::string MillisecondsAsSeconds(int64_t milliseconds);
// A duration in seconds with six decimals: no sum of waits loses its
// milliseconds however large it grows.
std::string SecondsText(double seconds);

}  // namespace quillmark
