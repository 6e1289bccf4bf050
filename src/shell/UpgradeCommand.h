#pragma once
// `quillmark --upgrade PID`: asks the server PID for a live upgrade and
// waits for the outcome, which the server sends to a datagram socket in
// the abstract namespace named after its own PID.
//
// Only a server is asked: PID's executable must carry the server's mark
// (read from /proc/PID/exe, whatever the file or the process is named) and
// take SIGUSR2 without ending. The socket's name also holds a random token
// that travels with the signal (sigqueue), so nobody can hold the name
// first, and only a datagram whose sender the kernel names as PID is
// believed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace quillmark {

struct UpgradeOutcome;

// Longer than the server waits for its successor.
inline constexpr std::chrono::seconds kUpgradeCommandWait{20};

// The section of the server's executable that holds kServerMark (main.cpp
// puts it there); nothing else of the project has it.
#define QUILLMARK_SERVER_SECTION ".quillmark_server"
inline constexpr char kServerMark[] = "quillmark server";

// Who waits for an upgrade's outcome: the token a `quillmark --upgrade`
// sent with its SIGUSR2. A plain SIGUSR2 (systemctl kill, an --upgrade of
// an earlier build) has none.
struct UpgradeWaiter {
  bool named = false;
  uint32_t token = 0;
};

// 0: a successor has taken over (its PID printed); 1: the upgrade failed
// or there is no such server (why printed); 2: `pidText` is not a PID.
int RunUpgradeCommand(std::string_view pidText, std::ostream& out, std::ostream& err);

// `quillmark --promote PID`: the same for a standby's promotion (SIGUSR1);
// on success the PID printed is PID itself, now active.
int RunPromoteCommand(std::string_view pidText, std::ostream& out, std::ostream& err);

// The server's word to a waiting `--upgrade`. Nobody waiting is no failure.
void TellUpgradeOutcome(pid_t server, const UpgradeWaiter& waiter, const UpgradeOutcome& outcome);

}  // namespace quillmark
