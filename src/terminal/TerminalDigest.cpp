// A session's state reduced to one number, so that a standby can show that
// its copy agrees with the active's without the whole crossing again.

#include "common/Snapshot.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark {

uint64_t Terminal::Digest() {
  SnapshotWriter out(false);
  out.Int(Rows_);
  out.Int(Cols_);
  out.Bool(NoClipping_);
  out.Text(InitString_);
  out.Int(CurrentPage_);
  SaveKeyMode(out);
  out.Text(AdvisoryText_);
  out.Text(LastAddress);
  if (Pages_) Pages_->Save(out);
  // FNV-1a: cheap, and a difference is all it has to show.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : out.Data()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace quillmark
