#pragma once
// Compares the console's screen of a terminal with what a VT220 emulator
// shows for the same bytes: every cell's character and video, and the
// cursor.

#include <sstream>
#include <string>

#include "admin/ScreenGrid.h"
#include "support/VTermScreen.h"

namespace quillmark::testing {

enum class Cells { All, Written };

// Empty when both show the same; otherwise the first cells that differ.
// With Cells::Written the video of blank cells is not compared.
inline std::string Differences(const ScreenGrid& grid, const VTermScreen& vterm, Cells cells = Cells::All) {
  std::ostringstream out;
  int shown = 0;
  for (int r = 1; r <= vterm.Rows(); ++r) {
    for (int c = 1; c <= vterm.Cols(); ++c) {
      const uint8_t a = grid.Attrs(r, c);
      const bool same = grid.Char(r, c) == vterm.Cell(r, c) && ((a & ScreenGrid::kBold) != 0) == vterm.Bold(r, c) &&
                        ((a & ScreenGrid::kBlink) != 0) == vterm.Blink(r, c) &&
                        ((a & ScreenGrid::kReverse) != 0) == vterm.Reverse(r, c) &&
                        ((a & ScreenGrid::kUnderline) != 0) == vterm.Underline(r, c);
      const bool blank = grid.Char(r, c) == ' ' && vterm.Cell(r, c) == ' ';
      if (same || (blank && cells == Cells::Written) || shown++ >= 5) continue;
      out << "cell " << r << "," << c << ": console '" << grid.Char(r, c) << "' video " << int(a)
          << ", terminal '" << vterm.Cell(r, c) << "' bold " << vterm.Bold(r, c) << " blink " << vterm.Blink(r, c)
          << " reverse " << vterm.Reverse(r, c) << " underline " << vterm.Underline(r, c) << "\n";
    }
  }
  if (grid.CursorRow() != vterm.CursorRow() || grid.CursorCol() != vterm.CursorCol())
    out << "cursor: console " << grid.CursorRow() << "," << grid.CursorCol() << ", terminal " << vterm.CursorRow()
        << "," << vterm.CursorCol() << "\n";
  if (!out.str().empty()) {
    out << "terminal shows:\n";
    for (int r = 1; r <= vterm.Rows(); ++r) out << "|" << vterm.RowText(r) << "|\n";
    out << "console shows:\n";
    for (int r = 1; r <= grid.Rows(); ++r) out << "|" << grid.Line(r) << "|\n";
  }
  return out.str();
}

}  // namespace quillmark::testing
