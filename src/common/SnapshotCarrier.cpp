/*
 * Passes each value to the writer or the reader, whichever the carrier was built with; times are
 * first turned into whole milliseconds.
 */
#include "common/SnapshotCarrier.h"

namespace quillmark {

void SnapshotCarrier::operator()(int64_t& value) {
  if (out_)
    out_->Int(value);
  else
    value = in_->Int();
}

void SnapshotCarrier::operator()(int32_t& value) {
  if (out_)
    out_->Int(value);
  else
    value = in_->Int32();
}

void SnapshotCarrier::operator()(bool& value) {
  if (out_)
    out_->Bool(value);
  else
    value = in_->Bool();
}

void SnapshotCarrier::operator()(std::string& value) {
  if (out_)
    out_->Text(value);
  else
    value = in_->Text();
}

void SnapshotCarrier::Age(std::chrono::steady_clock::time_point& at) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  int64_t age = out_ ? std::chrono::duration_cast<milliseconds>(now - at).count() : 0;
  (*this)(age);
  // Counted back from the present: an age of 5000 ms becomes a point five seconds ago, and the
  // time between saving and restoring is not added.
  if (in_) at = now - milliseconds(age);
}

void SnapshotCarrier::Time(std::chrono::system_clock::time_point& at) {
  using std::chrono::milliseconds;
  // Parts below a millisecond are dropped, so 1.2345 s is carried as 1234.
  int64_t since = out_ ? std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count() : 0;
  (*this)(since);
  if (in_) at = std::chrono::system_clock::time_point(milliseconds(since));
}

void SnapshotCarrier::Descriptor(int& fd) {
  if (out_)
    out_->Descriptor(fd);
  else
    fd = in_->Descriptor();
}

}  // namespace quillmark
