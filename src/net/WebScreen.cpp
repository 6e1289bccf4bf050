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
      grid_(rows_, cols_) {
  link_->OnResend = [this] {
    whole_ = true;
    Commit();
  };
}

WebScreen::~WebScreen() { link_->OnResend = nullptr; }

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
      grid_.Control(c);
    } else if (c < 0x80 || c >= 0xA0) {
      grid_.Show(ch);
    }
  }
}

void WebScreen::Reset() { grid_.ResetAll(); }

void WebScreen::EraseScreen() { grid_.EraseDisplay(2); }

void WebScreen::EraseCurrentLine() { grid_.EraseLine(2); }

void WebScreen::EraseChars(int32_t lChars) { grid_.EraseChars(std::max(lChars, 1)); }

void WebScreen::DeleteChars(int32_t lChars) { grid_.DeleteChars(std::max(lChars, 1)); }

void WebScreen::Index() {
  grid_.CancelWrap();
  grid_.LineFeed();
}

void WebScreen::ReverseIndex() {
  grid_.CancelWrap();
  grid_.ReverseLineFeed();
}

void WebScreen::NextLine() {
  grid_.MoveTo(grid_.CursorRow(), 1);
  grid_.LineFeed();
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
    for (int c = 1; c <= cols_; ++c) attrs += kHex[grid_.At(r, c).attrs & 15];
    attrs += '"';
  }
  out += "],\"attrs\":[" + attrs + "],\"cursor\":{";
  AppendNumber(out, "row", CursorRow());
  out += ',';
  AppendNumber(out, "col", CursorCol());
  out += "},\"fields\":" + fields + ",\"keys\":" + Keys() + "}}";
  return out;
}

// Each row's changed run of cells, from its first changed cell to its last.
std::string WebScreen::Changes(const std::string& fields) const {
  std::string spans;
  for (int r = 1; r <= rows_; ++r) {
    const size_t base = static_cast<size_t>(r - 1) * cols_;
    const std::vector<CellGrid::Cell>& cells = grid_.Cells();
    if (std::equal(cells.begin() + static_cast<std::ptrdiff_t>(base),
                   cells.begin() + static_cast<std::ptrdiff_t>(base + cols_),
                   sent_.begin() + static_cast<std::ptrdiff_t>(base)))
      continue;
    int first = 0, last = 0;
    for (int c = 1; c <= cols_; ++c) {
      if (cells[base + c - 1] == sent_[base + c - 1]) continue;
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
      text += cells[base + c - 1].ch;
      attrs += kHex[cells[base + c - 1].attrs & 15];
    }
    AppendJsonText(spans, text);
    spans += ",\"attrs\":\"" + attrs + "\"}";
  }
  const bool cursorMoved = CursorRow() != sentRow_ || CursorCol() != sentCol_;
  if (spans.empty() && !cursorMoved && fields == sentFields_) return {};
  std::string out = "{\"changes\":{";
  AppendNumber(out, "seq", static_cast<int64_t>(sequence_ + 1));
  out += ",\"cells\":[" + spans + "],\"cursor\":{";
  AppendNumber(out, "row", CursorRow());
  out += ',';
  AppendNumber(out, "col", CursorCol());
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
  sent_ = grid_.Cells();
  sentRow_ = CursorRow();
  sentCol_ = CursorCol();
  sentFields_ = std::move(fields);
}

}  // namespace quillmark
