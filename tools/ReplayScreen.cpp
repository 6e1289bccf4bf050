#include "ReplayScreen.h"

#include <vterm.h>

namespace quillmark::tools {

std::string ScreenImage::RowText(int row) const {
  std::string text;
  text.reserve(static_cast<size_t>(cols));
  for (int c = 1; c <= cols; ++c) text.push_back(At(row, c).ch);
  return text;
}

ReplayScreen::ReplayScreen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
  // Single-byte text, as the server sends it.
  vterm_set_utf8(vt_, 0);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
}

ReplayScreen::~ReplayScreen() { vterm_free(vt_); }

void ReplayScreen::Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

ScreenImage ReplayScreen::Image() const {
  ScreenImage image;
  image.rows = rows_;
  image.cols = cols_;
  image.cells.resize(static_cast<size_t>(rows_ * cols_));
  for (int r = 0; r < rows_; ++r) {
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      ScreenImage::Cell& out = image.cells[static_cast<size_t>(r * cols_ + c)];
      const uint32_t ch = cell.chars[0];
      out.ch = ch == 0 ? ' ' : ch < 256 ? static_cast<char>(static_cast<unsigned char>(ch)) : '?';
      out.bold = cell.attrs.bold != 0;
      out.underline = cell.attrs.underline != 0;
      out.blink = cell.attrs.blink != 0;
      out.reverse = cell.attrs.reverse != 0;
    }
  }
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  image.cursorRow = pos.row + 1;
  image.cursorCol = pos.col + 1;
  return image;
}

}  // namespace quillmark::tools
