#pragma once
// A real VT220 emulator (libvterm) for tests: feed it what the server sent
// and read what the operator would see. Rows and columns are 1-based.

#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace quillmark::testing {

class VTermScreen {
 public:
  explicit VTermScreen(int rows = 24, int cols = 80);
  ~VTermScreen();
  VTermScreen(const VTermScreen&) = delete;
  VTermScreen& operator=(const VTermScreen&) = delete;

  void Feed(std::string_view bytes);

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  // The character of one cell, a space where nothing was written.
  char Cell(int row, int col) const;
  // The row's text, every column, trailing blanks included.
  std::string RowText(int row) const;
  // `length` characters of a row from `col` on.
  std::string Text(int row, int col, int length) const;
  int CursorRow() const;
  int CursorCol() const;
  bool Bold(int row, int col) const;
  bool Blink(int row, int col) const;
  bool Reverse(int row, int col) const;
  bool Underline(int row, int col) const;
  // How often the terminal rang its bell.
  int Bells() const { return bells_; }

 private:
  static int OnBell(void* user);
  struct CellAttrs {
    bool bold, blink, reverse, underline;
  };
  CellAttrs Attrs(int row, int col) const;

  int rows_, cols_;
  int bells_ = 0;
  ::VTerm* vt_;
  ::VTermScreen* screen_;
};

}  // namespace quillmark::testing
