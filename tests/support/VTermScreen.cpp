/*
 * Wraps libvterm so that tests can feed it server output and read back characters, attributes,
 * cursor and bell count. Feed changes the emulator's state, and the readers query it afresh on
 * each call, so they reflect what has been fed so far. The class counts from 1 and libvterm from
 * 0; the conversion is made in CellAt and in the two cursor readers.
 */
#include "support/VTermScreen.h"

#include <vterm.h>

#include <stdexcept>

namespace quillmark::testing {

namespace {

const VTermScreenCallbacks* Callbacks(int (*bell)(void*)) {
  // Static because libvterm keeps the pointer it is given. Screens can share the table, since the
  // user pointer tells OnBell which object rang.
  static VTermScreenCallbacks callbacks{};
  callbacks.bell = bell;
  return &callbacks;
}

}  // namespace

VTermScreen::VTermScreen(int rows, int cols)
    : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
  // Single-byte text, as the server sends it.
  vterm_set_utf8(vt_, 0);
  // Owned by vt_, so the destructor frees only that.
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, Callbacks(&VTermScreen::OnBell), this);
  // The screen layer needs a reset before its first use; 1 asks for a hard one.
  vterm_screen_reset(screen_, 1);
}

VTermScreen::~VTermScreen() { vterm_free(vt_); }

int VTermScreen::OnBell(void* user) {
  ++static_cast<VTermScreen*>(user)->bells_;
  return 1;
}

void VTermScreen::Feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

// The leading :: selects libvterm's struct rather than the class of the same name in this
// namespace.
static VTermScreenCell CellAt(const ::VTermScreen* screen, int rows, int cols, int row, int col) {
  if (row < 1 || row > rows || col < 1 || col > cols) throw std::out_of_range("cell outside the screen");
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen, VTermPos{row - 1, col - 1}, &cell);
  return cell;
}

char VTermScreen::Cell(int row, int col) const {
  const uint32_t c = CellAt(screen_, rows_, cols_, row, col).chars[0];
  // An unwritten or erased cell holds 0. Text is single-byte, so the code fits a char.
  return c == 0 ? ' ' : static_cast<char>(static_cast<unsigned char>(c));
}

std::string VTermScreen::RowText(int row) const { return Text(row, 1, cols_); }

std::string VTermScreen::Text(int row, int col, int length) const {
  std::string text;
  // Going through Cell means that a length running past the right edge throws instead of wrapping
  // or being cut.
  for (int c = col; c < col + length; ++c) text.push_back(Cell(row, c));
  return text;
}

int VTermScreen::CursorRow() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

int VTermScreen::CursorCol() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

VTermScreen::CellAttrs VTermScreen::Attrs(int row, int col) const {
  const VTermScreenCell cell = CellAt(screen_, rows_, cols_, row, col);
  return {cell.attrs.bold != 0, cell.attrs.blink != 0, cell.attrs.reverse != 0, cell.attrs.underline != 0};
}

bool VTermScreen::Bold(int row, int col) const { return Attrs(row, col).bold; }
bool VTermScreen::Blink(int row, int col) const { return Attrs(row, col).blink; }
bool VTermScreen::Reverse(int row, int col) const { return Attrs(row, col).reverse; }
bool VTermScreen::Underline(int row, int col) const { return Attrs(row, col).underline; }

}  // namespace quillmark::testing
