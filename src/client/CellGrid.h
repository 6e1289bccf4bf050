#pragma once
// A terminal's screen as cells (a character and its video), the cursor and
// the drawing that both the console's screens (rebuilt from VT100 bytes)
// and a web terminal's screen model (told the drawing calls) do alike:
// printing with the wrap due after the last column, the controls that
// move, erasing in the current video, scrolling.

#include <cstdint>
#include <string>
#include <vector>

namespace quillmark {

class CellGrid {
 public:
  static constexpr uint8_t kBold = 1;
  static constexpr uint8_t kUnderline = 2;
  static constexpr uint8_t kBlink = 4;
  static constexpr uint8_t kReverse = 8;

  struct Cell {
    char ch = ' ';
    uint8_t attrs = 0;
    bool operator==(const Cell&) const = default;
  };

  CellGrid(int rows, int cols);

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  // 1-based, like the terminal's own addressing.
  const Cell& At(int row, int col) const {
    return cells_[static_cast<size_t>(row - 1) * cols_ + static_cast<size_t>(col - 1)];
  }
  const std::vector<Cell>& Cells() const { return cells_; }
  // One row, every column.
  std::string Line(int row) const;
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }

  // A character shown at the cursor (none while the printer has the output).
  void Show(char c);
  // A control character; one that moves the cursor gives up a pending wrap.
  void Control(unsigned char c);
  // Everything as at power-on.
  void ResetAll();
  // 0: from the cursor on, 1: up to the cursor, 2: all.
  void EraseDisplay(int how);
  void EraseLine(int how);
  void EraseChars(int n);
  void DeleteChars(int n);
  // Clamped to the screen; gives up a pending wrap even where it does not move.
  void MoveTo(int row, int col);
  // Down a row, scrolling up at the bottom; up a row, scrolling down at the top.
  void LineFeed();
  void ReverseLineFeed();
  void CancelWrap() { wrapPending_ = false; }

  // The video of what is shown next, and whether the printer has the output.
  uint8_t pen = 0;
  bool printing = false;

 private:
  Cell& At(int row, int col) {
    return cells_[static_cast<size_t>(row - 1) * cols_ + static_cast<size_t>(col - 1)];
  }
  Cell Blank() const { return Cell{' ', pen}; }

  int rows_, cols_;
  std::vector<Cell> cells_;
  int row_ = 1, col_ = 1;
  bool wrapPending_ = false;
};

}  // namespace quillmark
