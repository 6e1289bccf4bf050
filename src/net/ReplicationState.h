#pragma once
// What the console and the metrics show of the pair: this server's role,
// its peer (the active a standby follows, or an active's standby), whether
// the link to it is up, and how far the standby's copy is behind.

#include <optional>
#include <string>

namespace quillmark {

struct ReplicationState {
  enum class Role { Active, Standby };
  Role role = Role::Active;
  // A standby always has an active to follow; an active has a standby's
  // place only with a ReplicationPort.
  bool paired = false;
  // The active's ADDRESS:PORT (StandbyOf), or the standby's address, the
  // last one seen when none is connected now.
  std::string peer;
  bool connected = false;
  // Unknown while no standby has been heard from (or the standby never
  // heard from its active).
  std::optional<double> lagSeconds;
};

}  // namespace quillmark
