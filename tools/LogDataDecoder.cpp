#include "LogDataDecoder.h"

#include <algorithm>
#include <cstring>

namespace quillmark::tools {

namespace {

bool IsCaretLetter(char c) { return c >= 0x40 && c <= 0x5F; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What may follow ESC in the server's output and in keys typed.
bool EscapeIntroducer(char c) { return c != 0 && std::strchr("[O()#78DEHMc=>", c) != nullptr; }

bool LikelyControl(char byte, char next) {
  switch (byte) {
    case 0x1B: return EscapeIntroducer(next);
    case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0D: return true;
    default: return false;
  }
}

}  // namespace

LogDataDecoder::Result LogDataDecoder::Decode(std::string_view shown, size_t length) {
  Result result;
  // Most data holds no look-alike at all, or every one is an escape.
  if (shown.size() == length && shown.find_first_of("^%") == std::string_view::npos) {
    result.bytes.assign(shown);
    return result;
  }
  FindCandidates(shown);
  size_t savable = 0;
  for (const auto& c : candidates_) savable += static_cast<size_t>(c.saving);
  if (length > shown.size() || shown.size() - length > savable) {
    result.inconsistent = true;
  } else {
    ChooseLiterals(savable - (shown.size() - length), result);
  }
  Build(shown, result);
  result.uncertain = result.uncertain || twoCuts_;
  if (!result.inconsistent && result.bytes.size() != length) result.inconsistent = true;
  return result;
}

void LogDataDecoder::FindCandidates(std::string_view shown) {
  candidates_.clear();
  twoCuts_ = false;
  const size_t n = shown.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = shown[i];
    if (c == '^' && i + 1 < n && IsCaretLetter(shown[i + 1])) {
      // In a run of carets the pairs can be cut two ways; an even run before
      // a letter that makes a likely control is cut so that it does.
      if (shown[i + 1] == '^') {
        size_t end = i;
        while (end < n && shown[end] == '^') ++end;
        const bool even = (end - i) % 2 == 0;
        if (even && end < n && IsCaretLetter(shown[end])) {
          // Both cuts have the same length.
          twoCuts_ = true;
          if (LikelyControl(static_cast<char>(shown[end] - 0x40), end + 1 < n ? shown[end + 1] : '\0'))
            continue;  // this caret is itself a character
        }
      }
      const char byte = static_cast<char>(shown[i + 1] - 0x40);
      candidates_.push_back({i, 1, byte, LikelyControl(byte, i + 2 < n ? shown[i + 2] : '\0'), false});
      ++i;
    } else if (c == '%' && i + 2 < n) {
      const int high = HexDigit(shown[i + 1]), low = HexDigit(shown[i + 2]);
      const int value = high < 0 || low < 0 ? -1 : high * 16 + low;
      if (value < 0x7F || value > 0x9F) continue;
      // DEL is what many terminals send for their delete key.
      candidates_.push_back({i, 2, static_cast<char>(value), value == 0x7F, false});
      i += 2;
    }
  }
}

// Reads look-alikes worth `giveBack` characters as the characters shown,
// the unlikely escapes first. Look-alikes save one character ("^X") or two
// ("%XX"), so a share of `giveBack` is made of as many twos as fit.
void LogDataDecoder::ChooseLiterals(size_t giveBack, Result& result) {
  if (giveBack == 0) return;
  struct Kind {
    size_t ones = 0, twos = 0;
    size_t Most() const { return ones + 2 * twos; }
    bool Makes(size_t share) const { return share <= Most() && share - 2 * std::min(twos, share / 2) <= ones; }
  } unlikely, likely;
  for (const auto& c : candidates_) {
    Kind& kind = c.likely ? likely : unlikely;
    ++(c.saving == 1 ? kind.ones : kind.twos);
  }
  // Only when the unlikely ones are exactly what is to be given back does
  // the length decide; otherwise some of a kind must be picked.
  result.uncertain = unlikely.Most() != giveBack;
  // As much as possible from the unlikely ones, less by one or two where
  // the share of the likely ones must be even.
  const size_t most = std::min(giveBack, unlikely.Most());
  for (size_t less = 0; less <= 2 && less <= most; ++less) {
    const size_t share = most - less;
    if (unlikely.Makes(share) && likely.Makes(giveBack - share)) {
      MarkLiterals(false, share, unlikely.twos);
      MarkLiterals(true, giveBack - share, likely.twos);
      return;
    }
  }
  result.inconsistent = true;
}

// Marks look-alikes of one kind worth `share` as literal: as many twos as
// fit, then ones.
void LogDataDecoder::MarkLiterals(bool likely, size_t share, size_t twos) {
  size_t twosLeft = std::min(twos, share / 2);
  size_t onesLeft = share - 2 * twosLeft;
  for (auto& c : candidates_) {
    if (c.likely != likely) continue;
    size_t& left = c.saving == 2 ? twosLeft : onesLeft;
    if (left == 0) continue;
    c.literal = true;
    --left;
  }
}

void LogDataDecoder::Build(std::string_view shown, Result& result) const {
  std::string& out = result.bytes;
  out.clear();
  out.reserve(shown.size());
  size_t from = 0;
  for (const auto& c : candidates_) {
    if (c.literal) continue;
    out.append(shown.substr(from, c.at - from));
    out.push_back(c.byte);
    from = c.at + 1 + static_cast<size_t>(c.saving);
  }
  out.append(shown.substr(from));
}

}  // namespace quillmark::tools
