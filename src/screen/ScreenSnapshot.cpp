// What a live upgrade carries of the screen model: each class writes its own
// state and reads it back in the same order. Nothing is drawn: the
// terminal's screen already shows it.

#include "common/Snapshot.h"
#include "screen/Field.h"
#include "screen/Fields.h"
#include "screen/Page.h"
#include "screen/Pages.h"

namespace quillmark {

void Field::Save(SnapshotWriter& out) const {
  out.Int(style_);
  out.Int(flags_);
  out.Int(length_);
  out.Int(row_);
  out.Int(col_);
  out.Bool(touched_);
  out.Bool(freshFocus_);
  out.Text(value_);
}

void Field::Restore(SnapshotReader& in) {
  style_ = in.Int32();
  flags_ = in.Int32();
  length_ = in.Int32();
  row_ = in.Int32();
  col_ = in.Int32();
  touched_ = in.Bool();
  freshFocus_ = in.Bool();
  value_ = in.Text();
}

void Fields::Save(SnapshotWriter& out) {
  out.Int(Count());
  ForEach([&](Field& field) {
    out.Int(field.ID());
    field.Save(out);
  });
}

void Fields::Restore(SnapshotReader& in) {
  for (int64_t n = in.Int(); n > 0; --n) Add(in.Int32()).Restore(in);
}

void Page::Save(SnapshotWriter& out) const {
  out.Int(currentField_);
  out.Int(previousField_);
  out.Bool(heyYouActive_);
  fields_->Save(out);
}

void Page::Restore(SnapshotReader& in) {
  currentField_ = in.Int32();
  previousField_ = in.Int32();
  heyYouActive_ = in.Bool();
  Fields().Restore(in);
}

void Pages::Save(SnapshotWriter& out) {
  out.Int(rows_);
  out.Int(cols_);
  out.Int(Count());
  ForEach([&](Page& page) {
    out.Int(page.ID());
    page.Save(out);
  });
}

void Pages::Restore(SnapshotReader& in) {
  rows_ = in.Int32();
  cols_ = in.Int32();
  for (int64_t n = in.Int(); n > 0; --n) Add(in.Int32()).Restore(in);
}

}  // namespace quillmark
