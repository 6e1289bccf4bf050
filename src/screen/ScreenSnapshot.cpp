// What a live upgrade carries of the screen model: each class writes its own
// state and reads it back in the same order. Nothing is drawn: the
// terminal's screen already shows it.

#include "common/SnapshotCarrier.h"
#include "screen/Field.h"
#include "screen/Fields.h"
#include "screen/Page.h"
#include "screen/Pages.h"

namespace quillmark {

void Field::Carry(SnapshotCarrier& carry) {
  carry(style_);
  carry(flags_);
  carry(length_);
  carry(row_);
  carry(col_);
  carry(touched_);
  carry(freshFocus_);
  carry(value_);
}

void Fields::Carry(SnapshotCarrier& carry) { carry.Entries(*this); }

void Page::Carry(SnapshotCarrier& carry) {
  carry(currentField_);
  carry(previousField_);
  carry(heyYouActive_);
  Fields().Carry(carry);
}

void Pages::Carry(SnapshotCarrier& carry) {
  carry(rows_);
  carry(cols_);
  carry.Entries(*this);
}

}  // namespace quillmark
