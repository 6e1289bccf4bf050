#pragma once
// The screen of one terminal as it shows it: characters, video attributes
// and the cursor, rebuilt from the bytes its connection commits. Reads the
// sequences the VT100 writer produces; anything else is passed over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

class ScreenGrid {
 public:
  static constexpr uint8_t kBold = 1;
  static constexpr uint8_t kUnderline = 2;
  static constexpr uint8_t kBlink = 4;
  static constexpr uint8_t kReverse = 8;

  ScreenGrid(int rows, int cols);

  void Feed(std::string_view bytes);

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  // 1-based, like the terminal's own addressing.
  char Char(int row, int col) const { return At(row, col).ch; }
  uint8_t Attrs(int row, int col) const { return At(row, col).attrs; }
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }
  // One row, every column.
  std::string Line(int row) const;
  // Grows with every feed, so a watcher sees whether anything arrived.
  uint64_t Generation() const { return generation_; }
  // The console's answer for this screen (`build` of it), built again only
  // after the screen has changed: many watchers of a large screen cost one
  // build per change, not one per request.
  template <class Build>
  const std::string& Answer(Build&& build) const {
    if (answerGeneration_ != generation_) {
      answer_ = build(*this);
      answerGeneration_ = generation_;
    }
    return answer_;
  }

 private:
  struct Cell {
    char ch = ' ';
    uint8_t attrs = 0;
  };
  enum class State { Text, Escape, Csi };

  const Cell& At(int row, int col) const;
  Cell& At(int row, int col);
  Cell Blank() const { return Cell{' ', pen_}; }
  void Byte(unsigned char c);
  void Step(unsigned char c);
  void Print(char c);
  void Control(unsigned char c);
  void EscapeFinal(unsigned char c);
  void CsiFinal(unsigned char c);
  int Param(size_t i, int fallback) const;
  void Select(int code);
  void EraseDisplay(int how);
  void EraseLine(int how);
  void EraseChars(int n);
  void DeleteChars(int n);
  void MoveTo(int row, int col);
  void LineFeed();
  void ReverseLineFeed();
  void ScrollUp();
  void ScrollDown();

  int rows_, cols_;
  std::vector<Cell> cells_;
  int row_ = 1, col_ = 1;
  bool wrapPending_ = false;
  uint8_t pen_ = 0;
  // Between "printer on" and "printer off" output goes to the printer.
  bool printing_ = false;
  State state_ = State::Text;
  bool privateMarker_ = false;
  bool intermediate_ = false;
  std::vector<int> params_;
  uint64_t generation_ = 0;
  mutable std::string answer_;
  mutable uint64_t answerGeneration_ = UINT64_MAX;
};

}  // namespace quillmark
