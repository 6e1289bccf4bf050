#include "ReplayScreen.h"

#include <vterm.h>

namespace quillmark::tools {

void AppendLatin1AsUtf8(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

std::string ScreenImage::RowText(int row) const {
  std::string text;
  text.reserve(static_cast<size_t>(cols));
  for (int c = 1; c <= cols; ++c) AppendLatin1AsUtf8(text, std::string_view(&At(row, c).ch, 1));
  return text;
}

ReplayScreen::ReplayScreen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
  // Fed as UTF-8 (see Feed): read as single bytes, the emulator would show
  // 0xA0-0xFF through a 94-character set, 0xC9 as "I" where a terminal
  // shows its Latin-1 character.
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
}

ReplayScreen::~ReplayScreen() { vterm_free(vt_); }

// The server's single-byte text as the emulator's UTF-8: 0xA0-0xFF as the
// Latin-1 characters, and the C1 controls 0x80-0x9F as their 7-bit form
// (ESC and a letter), which is what they stand for.
void ReplayScreen::Feed(std::string_view bytes) {
  input_.clear();
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && b < 0xA0) {
      input_.push_back('\x1b');
      input_.push_back(static_cast<char>(b - 0x40));
    } else {
      AppendLatin1AsUtf8(input_, std::string_view(&ch, 1));
    }
  }
  vterm_input_write(vt_, input_.data(), input_.size());
}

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
