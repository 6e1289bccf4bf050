#pragma once
// The screen of one terminal as it shows it: characters, video attributes
// and the cursor, rebuilt from the bytes its connection commits. Reads the
// sequences the VT100 writer produces; anything else is passed over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/CellGrid.h"

namespace quillmark {

class ScreenGrid {
 public:
  static constexpr uint8_t kBold = CellGrid::kBold;
  static constexpr uint8_t kUnderline = CellGrid::kUnderline;
  static constexpr uint8_t kBlink = CellGrid::kBlink;
  static constexpr uint8_t kReverse = CellGrid::kReverse;

  ScreenGrid(int rows, int cols);

  void Feed(std::string_view bytes);

  int Rows() const { return grid_.Rows(); }
  int Cols() const { return grid_.Cols(); }
  // 1-based, like the terminal's own addressing.
  char Char(int row, int col) const { return grid_.At(row, col).ch; }
  uint8_t Attrs(int row, int col) const { return grid_.At(row, col).attrs; }
  int CursorRow() const { return grid_.CursorRow(); }
  int CursorCol() const { return grid_.CursorCol(); }
  // One row, every column.
  std::string Line(int row) const { return grid_.Line(row); }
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
  enum class State { Text, Escape, Csi };

  void Byte(unsigned char c);
  void Step(unsigned char c);
  void EscapeFinal(unsigned char c);
  void CsiFinal(unsigned char c);
  int Param(size_t i, int fallback) const;
  void Select(int code);

  CellGrid grid_;
  State state_ = State::Text;
  bool privateMarker_ = false;
  bool intermediate_ = false;
  std::vector<int> params_;
  uint64_t generation_ = 0;
  mutable std::string answer_;
  mutable uint64_t answerGeneration_ = UINT64_MAX;
};

}  // namespace quillmark
