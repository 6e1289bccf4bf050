#include "admin/ScreenRedraw.h"

#include <algorithm>

#include "client/VT100.h"
#include "config/Config.h"
#include "screen/Field.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace {

char FirstOr(const std::string& setting, char fallback) { return setting.empty() ? fallback : setting[0]; }

void Video(VT100& out, const Field& field) {
  out.RenderNormal();
  switch (field.Flags() & Field::kVideo) {
    case Field::kBlinking: out.RenderBlinking(); break;
    case Field::kBold: out.RenderBold(); break;
    case Field::kReverse: out.RenderReverse(); break;
    default: break;
  }
}

// An entry field as drawing it shows it; a password value that was typed
// since shows the typing echo, one drawn shows asterisks.
std::string EntryText(const Field& field, const Config& config) {
  const auto length = static_cast<size_t>(std::max(field.Length(), 0));
  const size_t shown = std::min(field.Value().size(), length);
  const char entry = FirstOr(config.Entry, ' ');
  std::string value = field.Value().substr(0, shown);
  if (field.IsPassword()) value.assign(shown, field.Touched() ? FirstOr(config.Password, ' ') : '*');
  const std::string fill(length - shown, entry);
  return field.IsRightJustified() ? fill + value : value + fill;
}

std::string FixedText(const Field& field) {
  const auto length = static_cast<size_t>(std::max(field.Length(), 0));
  std::string text = field.Value().substr(0, std::min(field.Value().size(), length));
  text.resize(length, ' ');
  return text;
}

void DrawField(VT100& out, const Field& field, const Config& config) {
  if (field.IsHidden()) return;
  out.CursorAddress(field.Row(), field.Col());
  Video(out, field);
  out.Text(field.IsEntryField() ? EntryText(field, config) : FixedText(field));
}

// Where typing has left the cursor in the field that has it.
void Focus(VT100& out, const Field& field) {
  Video(out, field);
  int col = field.Col();
  if (field.IsRightJustified())
    col += field.Length() - 1;
  else if (!field.FreshFocus())
    col += std::min(static_cast<int>(field.Value().size()), field.Length() - 1);
  out.CursorAddress(field.Row(), std::max(col, field.Col()));
}

}  // namespace

std::string RedrawSession(Terminal& session, const Config& config, bool lockShown) {
  VT100 out;
  out.RenderNormal();
  out.EraseScreen();
  Pages& pages = session.Pages();
  Page* page = pages.Exists(session.CurrentPage()) ? &pages.Item(session.CurrentPage()) : nullptr;
  if (page) page->Fields().ForEach([&](Field& field) { DrawField(out, field, config); });
  const int rows = session.Rows();
  if (session.AdvisoryShown()) {
    out.CursorAddress(rows, 1);
    out.RenderNormal();
    out.EraseCurrentLine();
    out.RenderBlinking();
    out.Text(std::string_view(session.AdvisoryText()).substr(0, static_cast<size_t>(std::max(session.Cols(), 0))));
    out.CursorAddress(rows, 1);
  } else if (session.KeyboardLocked() && lockShown) {
    out.RenderNormal();
    out.CursorAddress(rows, 1);
    out.EraseCurrentLine();
    out.Text(config.LockH);
    out.CursorAddress(rows, 1);
  } else if (page && page->HeyYouActive() && page->Fields().Exists(Page::kHeyYouAnswer)) {
    Focus(out, page->Fields().Item(Page::kHeyYouAnswer));
  } else if (Field* current = page ? page->Fields().Find(page->CurrentField()) : nullptr) {
    Focus(out, *current);
  } else {
    out.CursorHome();
  }
  return out.OutputBuffer();
}

}  // namespace quillmark
