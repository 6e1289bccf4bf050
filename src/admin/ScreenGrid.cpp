/*
 * Replays terminal output into a grid of character cells. Feed passes each byte to Byte, which
 * prints visible text directly and sends the rest through Step, a state machine that goes from
 * Text through Escape to Csi and back. The state, the parameters collected so far and the pen
 * outlast a call to Feed, so a sequence may be split between two feeds. Rows and columns count
 * from 1, and cursor moves are kept within the grid because At does no range check.
 */
#include "admin/ScreenGrid.h"

#include <algorithm>

namespace quillmark {

namespace {
// The largest number of parameters kept for one sequence, so params_ stays small whatever arrives.
constexpr unsigned char kEsc = 27;
// A sequence with more numbers than this is not one the writer makes.
constexpr size_t kMaxParams = 16;
}  // namespace

// Sizes below 1 become 1, so there is a cell under the cursor from the start.
ScreenGrid::ScreenGrid(int rows, int cols)
    : rows_(std::max(rows, 1)), cols_(std::max(cols, 1)), cells_(static_cast<size_t>(rows_) * cols_) {}

const ScreenGrid::Cell& ScreenGrid::At(int row, int col) const {
  return cells_[static_cast<size_t>(row - 1) * cols_ + static_cast<size_t>(col - 1)];
}

ScreenGrid::Cell& ScreenGrid::At(int row, int col) {
  return cells_[static_cast<size_t>(row - 1) * cols_ + static_cast<size_t>(col - 1)];
}

std::string ScreenGrid::Line(int row) const {
  std::string line;
  line.reserve(static_cast<size_t>(cols_));
  for (int c = 1; c <= cols_; ++c) line.push_back(Char(row, c));
  return line;
}

void ScreenGrid::Feed(std::string_view bytes) {
  // Counted even when the bytes are empty or change nothing, so the next Answer builds again.
  ++generation_;
  for (char c : bytes) Byte(static_cast<unsigned char>(c));
}

// A wrap due after the last column is given up by whatever moves the
// cursor, and kept by what leaves it where it is.
void ScreenGrid::Byte(unsigned char c) {
  const bool shown = c >= 32 && c != 127 && (c < 0x80 || c >= 0xA0);
  if (state_ == State::Text && shown) {
    // While printing_ is on, text is dropped here but sequences still reach Step, which is how the
    // one that ends printing gets through.
    if (!printing_) Print(static_cast<char>(c));
    return;
  }
  const int row = row_, col = col_;
  Step(c);
  if (row_ != row || col_ != col) wrapPending_ = false;
}

void ScreenGrid::Step(unsigned char c) {
  switch (state_) {
    case State::Text:
      if (c == kEsc) {
        state_ = State::Escape;
      } else if (c < 32 || c == 127) {
        Control(c);
      }
      // C1 controls show nothing.
      return;
    case State::Escape:
      if (c == '[') {
        state_ = State::Csi;
        privateMarker_ = false;
        intermediate_ = false;
        // One entry of -1 means "no number given": a bare ESC [ m still has one parameter for
        // Select, and Param can tell a missing number from 0.
        params_.assign(1, -1);
        return;
      }
      state_ = State::Text;
      EscapeFinal(c);
      return;
    case State::Csi:
      if (intermediate_ && c >= 0x30 && c <= 0x3F) {
        // A number after an intermediate is no sequence: it ends here.
        state_ = State::Text;
      } else if (c >= '0' && c <= '9') {
        int& p = params_.back();
        // The cap keeps a long run of digits from overflowing: 99999 * 10 + 9 still fits an int.
        p = std::min((p < 0 ? 0 : p) * 10 + (c - '0'), 99999);
      } else if (c == ';') {
        if (params_.size() < kMaxParams) params_.push_back(-1);
      } else if (c == '?' || c == '>' || c == '<' || c == '=') {
        privateMarker_ = true;
      } else if (c >= 0x20 && c <= 0x2F) {
        intermediate_ = true;
      } else if (c >= 0x40 && c <= 0x7E) {
        state_ = State::Text;
        if (!intermediate_) CsiFinal(c);
      } else if (c == kEsc) {
        // An escape abandons the unfinished sequence and starts another.
        state_ = State::Escape;
      } else if (c < 32) {
        // A control inside a sequence acts at once, and the sequence then goes on.
        Control(c);
      }
      return;
  }
}

void ScreenGrid::Print(char c) {
  // The wrap waits for the next character. On 80 columns the 80th leaves the cursor in column 80,
  // and the 81st goes to column 1 of the next row, scrolling if need be.
  if (wrapPending_) {
    col_ = 1;
    LineFeed();
  }
  At(row_, col_) = Cell{c, pen_};
  if (col_ < cols_) {
    ++col_;
    wrapPending_ = false;
  } else {
    wrapPending_ = true;
  }
}

void ScreenGrid::Control(unsigned char c) {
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
      // Tab stops are at columns 1, 9, 17 and so on: column 8 goes to 9, and column 9 to 17. At 80
      // columns, column 73 would give 81 and is held at 80.
      col_ = std::min(((col_ - 1) / 8 + 1) * 8 + 1, cols_);
      break;
    default:
      break;  // the bell and the rest change nothing on the screen
  }
}

void ScreenGrid::EscapeFinal(unsigned char c) {
  switch (c) {
    case 'c':
      // Cell{} instead of Blank(), since the pen still holds the old video attributes here.
      cells_.assign(cells_.size(), Cell{});
      pen_ = 0;
      printing_ = false;
      wrapPending_ = false;
      MoveTo(1, 1);
      break;
    case 'D':
      LineFeed();
      break;
    case 'M':
      ReverseLineFeed();
      break;
    case 'E':
      col_ = 1;
      LineFeed();
      break;
    default:
      break;
  }
}

int ScreenGrid::Param(size_t i, int fallback) const {
  return i < params_.size() && params_[i] >= 0 ? params_[i] : fallback;
}

void ScreenGrid::CsiFinal(unsigned char c) {
  if (privateMarker_) return;  // private modes change nothing shown
  // For the counted commands a missing number or 0 means 1. The others read Param themselves,
  // because 0 has a meaning of its own there.
  const int n = std::max(Param(0, 1), 1);
  switch (c) {
    case 'm':
      // Codes apply from left to right: 0;1;7 clears the pen, then adds bold (1) and reverse (8),
      // leaving 9.
      for (size_t i = 0; i < params_.size(); ++i) Select(Param(i, 0));
      break;
    case 'J': EraseDisplay(Param(0, 0)); break;
    case 'K': EraseLine(Param(0, 0)); break;
    case 'X': EraseChars(n); break;
    case 'P': DeleteChars(n); break;
    // These four moves stop at the edge of the screen; only the line feeds scroll.
    case 'A': MoveTo(row_ - n, col_); break;
    case 'B': MoveTo(row_ + n, col_); break;
    case 'C': MoveTo(row_, col_ + n); break;
    case 'D': MoveTo(row_, col_ - n); break;
    case 'H':
    case 'f': MoveTo(std::max(Param(0, 1), 1), std::max(Param(1, 1), 1)); break;
    case 'i':
      if (Param(0, 0) == 5) printing_ = true;
      if (Param(0, 0) == 4) printing_ = false;
      break;
    default:
      break;
  }
}

void ScreenGrid::Select(int code) {
  switch (code) {
    case 0: pen_ = 0; break;
    case 1: pen_ |= kBold; break;
    case 4: pen_ |= kUnderline; break;
    case 5: pen_ |= kBlink; break;
    case 7: pen_ |= kReverse; break;
    case 22: pen_ &= static_cast<uint8_t>(~kBold); break;
    case 24: pen_ &= static_cast<uint8_t>(~kUnderline); break;
    case 25: pen_ &= static_cast<uint8_t>(~kBlink); break;
    case 27: pen_ &= static_cast<uint8_t>(~kReverse); break;
    default: break;
  }
}

// Erased cells are blank in the current video, as the terminal erases them.
void ScreenGrid::EraseDisplay(int how) {
  // The cursor's index in cells_, from 0: on 80 columns, row 2 column 3 is 82. Both partial
  // erasures include the cursor's own cell, hence the + 1 for the end.
  const size_t cursor = static_cast<size_t>(row_ - 1) * cols_ + static_cast<size_t>(col_ - 1);
  auto begin = cells_.begin(), end = cells_.end();
  if (how == 0) begin += static_cast<std::ptrdiff_t>(cursor);
  if (how == 1) end = cells_.begin() + static_cast<std::ptrdiff_t>(cursor) + 1;
  if (how > 2) return;
  std::fill(begin, end, Blank());
}

void ScreenGrid::EraseLine(int how) {
  const int from = how == 0 ? col_ : 1;
  const int to = how == 1 ? col_ : cols_;
  // Numbers above 2 would otherwise get the same range as 2 and erase the whole line.
  if (how > 2) return;
  for (int c = from; c <= to; ++c) At(row_, c) = Blank();
}

void ScreenGrid::EraseChars(int n) {
  for (int c = col_; c < col_ + n && c <= cols_; ++c) At(row_, c) = Blank();
}

void ScreenGrid::DeleteChars(int n) {
  // Limits n to the cells from the cursor to the end of the row. On 10 columns with the cursor at
  // 4 and n = 3, columns 4 to 7 take 7 to 10, and 8 to 10 become blank. Going left to right reads
  // each cell before it is overwritten.
  n = std::min(n, cols_ - col_ + 1);
  for (int c = col_; c <= cols_; ++c) At(row_, c) = c + n <= cols_ ? At(row_, c + n) : Blank();
}

// A cursor movement gives up a pending wrap even where it does not move.
void ScreenGrid::MoveTo(int row, int col) {
  wrapPending_ = false;
  row_ = std::clamp(row, 1, rows_);
  col_ = std::clamp(col, 1, cols_);
}

void ScreenGrid::LineFeed() {
  if (row_ < rows_)
    ++row_;
  else
    ScrollUp();
}

void ScreenGrid::ReverseLineFeed() {
  if (row_ > 1)
    --row_;
  else
    ScrollDown();
}

void ScreenGrid::ScrollUp() {
  std::move(cells_.begin() + cols_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - cols_, cells_.end(), Blank());
}

void ScreenGrid::ScrollDown() {
  // Rows move down onto cells not yet copied, so the copy must run from the end; ScrollUp can run
  // forward. With a single row nothing moves and the row is just blanked.
  std::move_backward(cells_.begin(), cells_.end() - cols_, cells_.end());
  std::fill(cells_.begin(), cells_.begin() + cols_, Blank());
}

}  // namespace quillmark
