#include "client/CellGrid.h"

#include <algorithm>

namespace quillmark {

CellGrid::CellGrid(int rows, int cols)
    : rows_(std::max(rows, 1)), cols_(std::max(cols, 1)), cells_(static_cast<size_t>(rows_) * cols_) {}

std::string CellGrid::Line(int row) const {
  std::string line;
  line.reserve(static_cast<size_t>(cols_));
  for (int c = 1; c <= cols_; ++c) line.push_back(At(row, c).ch);
  return line;
}

void CellGrid::Show(char c) {
  if (printing) return;
  if (wrapPending_) {
    col_ = 1;
    LineFeed();
  }
  At(row_, col_) = Cell{c, pen};
  if (col_ < cols_) {
    ++col_;
    wrapPending_ = false;
  } else {
    wrapPending_ = true;
  }
}

void CellGrid::Control(unsigned char c) {
  const int row = row_, col = col_;
  switch (c) {
    case '\b':
      if (col_ > 1) --col_;
      break;
    case '\r':
      col_ = 1;
      break;
    case '\n':
    case '\v':
    case '\f':
      LineFeed();
      break;
    case '\t':
      col_ = std::min(((col_ - 1) / 8 + 1) * 8 + 1, cols_);
      break;
    default:
      break;  // the bell and the rest change nothing on the screen
  }
  if (row != row_ || col != col_) wrapPending_ = false;
}

void CellGrid::ResetAll() {
  cells_.assign(cells_.size(), Cell{});
  pen = 0;
  printing = false;
  MoveTo(1, 1);
}

// Erased cells are blank in the current video, as the terminal erases them.
void CellGrid::EraseDisplay(int how) {
  const size_t cursor = static_cast<size_t>(row_ - 1) * cols_ + static_cast<size_t>(col_ - 1);
  auto begin = cells_.begin(), end = cells_.end();
  if (how == 0) begin += static_cast<std::ptrdiff_t>(cursor);
  if (how == 1) end = cells_.begin() + static_cast<std::ptrdiff_t>(cursor) + 1;
  if (how > 2) return;
  std::fill(begin, end, Blank());
}

void CellGrid::EraseLine(int how) {
  const int from = how == 0 ? col_ : 1;
  const int to = how == 1 ? col_ : cols_;
  if (how > 2) return;
  for (int c = from; c <= to; ++c) At(row_, c) = Blank();
}

void CellGrid::EraseChars(int n) {
  for (int c = col_; c < col_ + n && c <= cols_; ++c) At(row_, c) = Blank();
}

void CellGrid::DeleteChars(int n) {
  n = std::min(n, cols_ - col_ + 1);
  for (int c = col_; c <= cols_; ++c) At(row_, c) = c + n <= cols_ ? At(row_, c + n) : Blank();
}

void CellGrid::MoveTo(int row, int col) {
  wrapPending_ = false;
  row_ = std::clamp(row, 1, rows_);
  col_ = std::clamp(col, 1, cols_);
}

void CellGrid::LineFeed() {
  if (row_ < rows_) {
    ++row_;
    return;
  }
  std::move(cells_.begin() + cols_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - cols_, cells_.end(), Blank());
}

void CellGrid::ReverseLineFeed() {
  if (row_ > 1) {
    --row_;
    return;
  }
  std::move_backward(cells_.begin(), cells_.end() - cols_, cells_.end());
  std::fill(cells_.begin(), cells_.begin() + cols_, Blank());
}

}  // namespace quillmark
