#pragma once
// One terminal's screen rebuilt by a VT220 emulator (libvterm) from the
// bytes the server sent it. Rows and columns are 1-based.

#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace quillmark::tools {

// Single-byte text (a byte is the Latin-1 character of its code) as UTF-8.
void AppendLatin1AsUtf8(std::string& out, std::string_view text);

// What the operator saw at one moment.
struct ScreenImage {
  struct Cell {
    char ch = ' ';
    bool bold = false, underline = false, blink = false, reverse = false;
    bool operator==(const Cell&) const = default;
  };
  int rows = 0, cols = 0;
  int cursorRow = 1, cursorCol = 1;
  std::vector<Cell> cells;  // row by row
  bool operator==(const ScreenImage&) const = default;
  const Cell& At(int row, int col) const { return cells[static_cast<size_t>((row - 1) * cols + col - 1)]; }
  // The row's characters, exactly `cols` of them, in UTF-8.
  std::string RowText(int row) const;
};

class ReplayScreen {
 public:
  ReplayScreen(int rows, int cols);
  ~ReplayScreen();
  ReplayScreen(const ReplayScreen&) = delete;
  ReplayScreen& operator=(const ReplayScreen&) = delete;

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  void Feed(std::string_view bytes);
  ScreenImage Image() const;

 private:
  int rows_, cols_;
  ::VTerm* vt_;
  ::VTermScreen* screen_;
  std::string input_;
};

}  // namespace quillmark::tools
