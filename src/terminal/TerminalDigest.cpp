// A session's state reduced to one number, so that a standby can show that
// its copy agrees with the active's without the whole crossing again.

#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark {

uint64_t Terminal::Digest() {
  SnapshotWriter out(false);
  SnapshotCarrier carry(out);
  // What the snapshot carries, but for the time and the host link, which
  // differ between the two sides by nature.
  CarrySettingsAndModes(carry);
  if (Pages_) Pages_->Carry(carry);
  // FNV-1a: cheap, and a difference is all it has to show.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : out.Data()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace quillmark
