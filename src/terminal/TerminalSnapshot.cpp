// What a live upgrade carries of a session. Nothing is drawn on either side:
// the terminal's screen already shows this state.

#include "common/SnapshotCarrier.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark {

void Terminal::CarryKeyMode(SnapshotCarrier& carry) {
  carry(KeyboardLocked_);
  carry(AdvisoryShown_);
}

void Terminal::Carry(SnapshotCarrier& carry, const HostIndex& hosts) {
  carry(Rows_);
  carry(Cols_);
  carry(NoClipping_);
  carry(InitString_);
  // The current page may be absent (after "z", before the host's next
  // page): the running server holds that state, so it comes back as is.
  carry(CurrentPage_);
  CarryKeyMode(carry);
  carry(AdvisoryText_);
  carry(LastAddress);
  carry.Age(LastTouched);
  int64_t host = carry.Saving() ? hosts.index(host_.get()) : -1;
  carry(host);
  if (carry.Restoring()) {
    host_ = hosts.link(host);
    NewPages();
  }
  Pages_->Carry(carry);
}

}  // namespace quillmark
