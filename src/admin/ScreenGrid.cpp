#include "admin/ScreenGrid.h"

#include <algorithm>

namespace quillmark {

namespace {
// The largest number of parameters kept for one sequence, so params_ stays small whatever arrives.
constexpr unsigned char kEsc = 27;
// A sequence with more numbers than this is not one the writer makes.
constexpr size_t kMaxParams = 16;
}  // namespace

ScreenGrid::ScreenGrid(int rows, int cols) : grid_(rows, cols) {}

void ScreenGrid::Feed(std::string_view bytes) {
  // Counted even when the bytes are empty or change nothing, so the next Answer builds again.
  ++generation_;
  for (char c : bytes) Byte(static_cast<unsigned char>(c));
}

// A wrap due after the last column is given up by whatever moves the
// cursor, and kept by what leaves it where it is.
void ScreenGrid::Byte(unsigned char c) {
  const bool shown = c >= 32 && c != 127 && (c < 0x80 || c >= 0xA0);
  if (state_ == State::Text && shown) return grid_.Show(static_cast<char>(c));
  const int row = grid_.CursorRow(), col = grid_.CursorCol();
  Step(c);
  if (grid_.CursorRow() != row || grid_.CursorCol() != col) grid_.CancelWrap();
}

void ScreenGrid::Step(unsigned char c) {
  switch (state_) {
    case State::Text:
      if (c == kEsc) {
        state_ = State::Escape;
      } else if (c < 32 || c == 127) {
        grid_.Control(c);
      }
      // C1 controls show nothing.
      return;
    case State::Escape:
      if (c == '[') {
        state_ = State::Csi;
        privateMarker_ = false;
        intermediate_ = false;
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
        state_ = State::Escape;
      } else if (c < 32) {
        grid_.Control(c);
      }
      return;
  }
}

void ScreenGrid::EscapeFinal(unsigned char c) {
  switch (c) {
    case 'c':
      grid_.ResetAll();
      break;
    case 'D':
      grid_.LineFeed();
      break;
    case 'M':
      grid_.ReverseLineFeed();
      break;
    case 'E':
      grid_.MoveTo(grid_.CursorRow(), 1);
      grid_.LineFeed();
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
  const int n = std::max(Param(0, 1), 1);
  const int row = grid_.CursorRow(), col = grid_.CursorCol();
  switch (c) {
    case 'm':
      for (size_t i = 0; i < params_.size(); ++i) Select(Param(i, 0));
      break;
    case 'J': grid_.EraseDisplay(Param(0, 0)); break;
    case 'K': grid_.EraseLine(Param(0, 0)); break;
    case 'X': grid_.EraseChars(n); break;
    case 'P': grid_.DeleteChars(n); break;
    case 'A': grid_.MoveTo(row - n, col); break;
    case 'B': grid_.MoveTo(row + n, col); break;
    case 'C': grid_.MoveTo(row, col + n); break;
    case 'D': grid_.MoveTo(row, col - n); break;
    case 'H':
    case 'f': grid_.MoveTo(std::max(Param(0, 1), 1), std::max(Param(1, 1), 1)); break;
    case 'i':
      if (Param(0, 0) == 5) grid_.printing = true;
      if (Param(0, 0) == 4) grid_.printing = false;
      break;
    default:
      break;
  }
}

void ScreenGrid::Select(int code) {
  switch (code) {
    case 0: grid_.pen = 0; break;
    case 1: grid_.pen |= kBold; break;
    case 4: grid_.pen |= kUnderline; break;
    case 5: grid_.pen |= kBlink; break;
    case 7: grid_.pen |= kReverse; break;
    case 22: grid_.pen &= static_cast<uint8_t>(~kBold); break;
    case 24: grid_.pen &= static_cast<uint8_t>(~kUnderline); break;
    case 25: grid_.pen &= static_cast<uint8_t>(~kBlink); break;
    case 27: grid_.pen &= static_cast<uint8_t>(~kReverse); break;
    default: break;
  }
}

}  // namespace quillmark
