// What a live upgrade carries of a session. Nothing is drawn on either side:
// the terminal's screen already shows this state.

#include "common/Snapshot.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark {

void Terminal::SaveKeyMode(SnapshotWriter& out) const {
  out.Bool(KeyboardLocked_);
  out.Bool(AdvisoryShown_);
}

void Terminal::RestoreKeyMode(SnapshotReader& in) {
  KeyboardLocked_ = in.Bool();
  AdvisoryShown_ = in.Bool();
}

void Terminal::Save(SnapshotWriter& out, const std::function<int64_t(const IHost*)>& hostIndex) {
  out.Int(Rows_);
  out.Int(Cols_);
  out.Bool(NoClipping_);
  out.Text(InitString_);
  out.Int(CurrentPage_);
  SaveKeyMode(out);
  out.Text(AdvisoryText_);
  out.Text(LastAddress);
  const auto idle = std::chrono::steady_clock::now() - LastTouched;
  out.Int(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
  out.Int(hostIndex(host_.get()));
  Pages_->Save(out);
}

void Terminal::Restore(SnapshotReader& in, const std::function<std::shared_ptr<IHost>(int64_t)>& hostAt) {
  Rows_ = in.Int32();
  Cols_ = in.Int32();
  NoClipping_ = in.Bool();
  InitString_ = in.Text();
  CurrentPage_ = in.Int32();
  RestoreKeyMode(in);
  AdvisoryText_ = in.Text();
  LastAddress = in.Text();
  LastTouched = std::chrono::steady_clock::now() - std::chrono::milliseconds(in.Int());
  host_ = hostAt(in.Int());
  NewPages();
  // The current page may be absent (after "z", or selected before it was
  // defined); the running server holds that state, so it comes back as is.
  Pages_->Restore(in);
}

}  // namespace quillmark
