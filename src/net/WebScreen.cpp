#include "net/WebScreen.h"

#include "client/Keymap.h"
#include "common/Metrics.h"
#include "screen/Field.h"
#include "screen/Page.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendNumber(std::string& out, const char* name, int64_t value) {
  out += '"';
  out += name;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

WebScreen::WebScreen(std::shared_ptr<ScreenLink> link, const IClient& connection, int rows, int cols)
    : link_(std::move(link)),
      connection_(connection),
      rows_(std::max(rows, 1)),
      cols_(std::max(cols, 1)),
      cells_(static_cast<size_t>(rows_) * cols_) {
  link_->OnResend = [this] {
    whole_ = true;
    Commit();
  };
}

WebScreen::~WebScreen() { link_->OnResend = nullptr; }

WebScreen::Cell& WebScreen::At(int row, int col) {
  return cells_[static_cast<size_t>(row - 1) * cols_ + static_cast<size_t>(col - 1)];
}

const WebScreen::Cell& WebScreen::At(int row, int col) const {
  return cells_[static_cast<size_t>(row - 1) * cols_ + static_cast<size_t>(col - 1)];
}

std::string WebScreen::Line(int row) const {
  std::string line;
  for (int c = 1; c <= cols_; ++c) line += At(row, c).ch;
  return line;
}

// Text is shown as the terminal would show the same bytes: controls move
// the cursor, a wrap is due after the last column. Of the escape sequences
// an initialization string may hold, those that move or reset are done;
// a control sequence (a mode of the device) shows nothing.
void WebScreen::Text(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (escape_ == 1) {
      escape_ = c == '[' ? 2 : 0;
      if (c == 'c') Reset();
      if (c == 'D') Index();
      if (c == 'M') ReverseIndex();
      if (c == 'E') NextLine();
      continue;
    }
    if (escape_ == 2) {
      if (c >= 0x40 && c <= 0x7E) escape_ = 0;
      continue;
    }
    if (c == 27) {
      escape_ = 1;
    } else if (c < 32 || c == 127) {
      const int row = row_, col = col_;
      Control(c);
      if (row != row_ || col != col_) wrapPending_ = false;
    } else if (c < 0x80 || c >= 0xA0) {
      if (!printing_) Print(ch);
    }
  }
}

void WebScreen::Print(char c) {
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

void WebScreen::Control(unsigned char c) {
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
      break;
  }
}

void WebScreen::Reset() {
  cells_.assign(cells_.size(), Cell{});
  pen_ = 0;
  printing_ = false;
  MoveTo(1, 1);
}

// Erased cells are blank in the current video, as the terminal erases them.
void WebScreen::EraseScreen() { std::fill(cells_.begin(), cells_.end(), Blank()); }

void WebScreen::EraseCurrentLine() {
  for (int c = 1; c <= cols_; ++c) At(row_, c) = Blank();
}

void WebScreen::EraseChars(int32_t lChars) {
  const int n = std::max(lChars, 1);
  for (int c = col_; c < col_ + n && c <= cols_; ++c) At(row_, c) = Blank();
}

void WebScreen::DeleteChars(int32_t lChars) {
  const int n = std::min(std::max(lChars, 1), cols_ - col_ + 1);
  for (int c = col_; c <= cols_; ++c) At(row_, c) = c + n <= cols_ ? At(row_, c + n) : Blank();
}

void WebScreen::Index() {
  wrapPending_ = false;
  LineFeed();
}

void WebScreen::ReverseIndex() {
  wrapPending_ = false;
  ReverseLineFeed();
}

void WebScreen::NextLine() {
  wrapPending_ = false;
  col_ = 1;
  LineFeed();
}

void WebScreen::MoveTo(int row, int col) {
  wrapPending_ = false;
  row_ = std::clamp(row, 1, rows_);
  col_ = std::clamp(col, 1, cols_);
}

void WebScreen::LineFeed() {
  if (row_ < rows_) {
    ++row_;
    return;
  }
  std::move(cells_.begin() + cols_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - cols_, cells_.end(), Blank());
}

void WebScreen::ReverseLineFeed() {
  if (row_ > 1) {
    --row_;
    return;
  }
  std::move_backward(cells_.begin(), cells_.end() - cols_, cells_.end());
  std::fill(cells_.begin(), cells_.begin() + cols_, Blank());
}

// The entry fields of the page on screen, where the page puts the device's
// own input: position, length, whether it takes digits only or hides what
// is typed, and which has the cursor.
std::string WebScreen::Fields() const {
  std::string out = "[";
  quillmark::Terminal* session = Terminal();
  Page* page = session ? session->Pages().Find(session->CurrentPage()) : nullptr;
  if (page) {
    const int32_t current = page->CurrentField();
    bool first = true;
    page->Fields().ForEach([&](const Field& field) {
      if (!field.IsEntryField() || field.IsHidden() || field.Length() <= 0) return;
      if (!first) out += ',';
      first = false;
      out += '{';
      AppendNumber(out, "id", field.ID());
      out += ',';
      AppendNumber(out, "row", field.Row());
      out += ',';
      AppendNumber(out, "col", field.Col());
      out += ',';
      AppendNumber(out, "length", field.Length());
      out += field.IsNumeric() ? ",\"numeric\":true" : ",\"numeric\":false";
      out += field.IsPassword() ? ",\"password\":true" : ",\"password\":false";
      out += field.ID() == current ? ",\"current\":true}" : ",\"current\":false}";
    });
  }
  out += ']';
  return out;
}

// The bytes of the keys the page's buttons stand for, from the keymap.
std::string WebScreen::Keys() const {
  const quillmark::Keymap& keymap = Keymap();
  std::string out = "{\"Enter\":";
  AppendJsonText(out, keymap.Raw(Keymap::Enter));
  out += ",\"Tab\":";
  AppendJsonText(out, keymap.Raw(Keymap::Tab));
  out += ",\"Delete\":";
  AppendJsonText(out, keymap.Raw(Keymap::Delete));
  for (const auto& [name, key] : {std::pair{"Up", Keymap::Up}, std::pair{"Down", Keymap::Down},
                                  std::pair{"Left", Keymap::Left}, std::pair{"Right", Keymap::Right}}) {
    out += ",\"";
    out += name;
    out += "\":";
    AppendJsonText(out, keymap.Raw(key));
  }
  for (int n = 1; n <= 24; ++n) {
    out += ",\"F" + std::to_string(n) + "\":";
    AppendJsonText(out, keymap.FKeyRaw(n));
  }
  out += '}';
  return out;
}

std::string WebScreen::WholeScreen(const std::string& fields) const {
  std::string out = "{\"screen\":{";
  AppendNumber(out, "seq", static_cast<int64_t>(sequence_));
  out += ',';
  AppendNumber(out, "rows", rows_);
  out += ',';
  AppendNumber(out, "cols", cols_);
  out += ",\"lines\":[";
  std::string attrs;
  for (int r = 1; r <= rows_; ++r) {
    if (r > 1) out += ',';
    AppendJsonText(out, Line(r));
    if (r > 1) attrs += ',';
    attrs += '"';
    for (int c = 1; c <= cols_; ++c) attrs += kHex[At(r, c).attrs & 15];
    attrs += '"';
  }
  out += "],\"attrs\":[" + attrs + "],\"cursor\":{";
  AppendNumber(out, "row", row_);
  out += ',';
  AppendNumber(out, "col", col_);
  out += "},\"fields\":" + fields + ",\"keys\":" + Keys() + "}}";
  return out;
}

// Each row's changed run of cells, from its first changed cell to its last.
std::string WebScreen::Changes(const std::string& fields) const {
  std::string spans;
  for (int r = 1; r <= rows_; ++r) {
    const size_t base = static_cast<size_t>(r - 1) * cols_;
    if (std::equal(cells_.begin() + static_cast<std::ptrdiff_t>(base),
                   cells_.begin() + static_cast<std::ptrdiff_t>(base + cols_),
                   sent_.begin() + static_cast<std::ptrdiff_t>(base)))
      continue;
    int first = 0, last = 0;
    for (int c = 1; c <= cols_; ++c) {
      if (cells_[base + c - 1] == sent_[base + c - 1]) continue;
      if (!first) first = c;
      last = c;
    }
    if (!first) continue;
    if (!spans.empty()) spans += ',';
    spans += '{';
    AppendNumber(spans, "row", r);
    spans += ',';
    AppendNumber(spans, "col", first);
    spans += ",\"text\":";
    std::string text, attrs;
    for (int c = first; c <= last; ++c) {
      text += cells_[base + c - 1].ch;
      attrs += kHex[cells_[base + c - 1].attrs & 15];
    }
    AppendJsonText(spans, text);
    spans += ",\"attrs\":\"" + attrs + "\"}";
  }
  const bool cursorMoved = row_ != sentRow_ || col_ != sentCol_;
  if (spans.empty() && !cursorMoved && fields == sentFields_) return {};
  std::string out = "{\"changes\":{";
  AppendNumber(out, "seq", static_cast<int64_t>(sequence_ + 1));
  out += ",\"cells\":[" + spans + "],\"cursor\":{";
  AppendNumber(out, "row", row_);
  out += ',';
  AppendNumber(out, "col", col_);
  out += '}';
  if (fields != sentFields_) out += ",\"fields\":" + fields;
  out += "}}";
  return out;
}

void WebScreen::Commit() {
  if (!link_->Connected()) return;
  std::string fields = Fields();
  std::string message;
  if (whole_) {
    ++sequence_;
    message = WholeScreen(fields);
  } else {
    message = Changes(fields);
    if (message.empty()) return;
    ++sequence_;
  }
  link_->Send(message);
  Counters().bytesToTerminals += message.size();
  whole_ = false;
  sent_ = cells_;
  sentRow_ = row_;
  sentCol_ = col_;
  sentFields_ = std::move(fields);
}

}  // namespace quillmark
