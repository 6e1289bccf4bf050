#pragma once
// `quillmark --upgrade PID`: asks the server PID for a live upgrade and
// waits for the outcome, which the server sends to a datagram socket in
// the abstract namespace named after its own PID.

#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <string_view>

namespace quillmark {

// Longer than the server waits for its successor.
inline constexpr std::chrono::seconds kUpgradeCommandWait{20};

// 0: a successor has taken over (its PID printed); 1: the upgrade failed
// or there is no such server (why printed); 2: `pidText` is not a PID.
int RunUpgradeCommand(std::string_view pidText, std::ostream& out, std::ostream& err);

// The server's word to a waiting `--upgrade`: "OK <pid>" or "FAILED <why>".
// Nobody waiting is no failure.
void TellUpgradeOutcome(pid_t server, std::string_view outcome);

}  // namespace quillmark
