#include "support/SessionState.h"

#include "client/BufferClient.h"
#include "screen/Pages.h"
#include "terminal/Terminal.h"

namespace quillmark::testing {

namespace {
const char* ModeName(Terminal::KeyMode mode) {
  switch (mode) {
    case Terminal::KeyMode::Free: return "free";
    case Terminal::KeyMode::HostLocked: return "locked";
    case Terminal::KeyMode::AdvisoryShown: return "advisory";
    case Terminal::KeyMode::HeyYou: return "heyyou";
  }
  return "?";
}

void Put(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=[").append(value).append("] ");
}
void Put(std::string& out, std::string_view name, int64_t value) { Put(out, name, std::to_string(value)); }
}  // namespace

std::string SessionState(Terminal& session) {
  std::string out;
  Put(out, "id", session.ID());
  Put(out, "rows", session.Rows());
  Put(out, "cols", session.Cols());
  Put(out, "noclipping", session.NoClipping());
  Put(out, "init", session.InitString());
  Put(out, "page", session.CurrentPage());
  Put(out, "locked", session.KeyboardLocked());
  Put(out, "advisory", session.AdvisoryShown());
  Put(out, "advisorytext", session.AdvisoryText());
  Put(out, "mode", ModeName(session.Mode()));
  Put(out, "address", session.LastAddress);
  Pages& pages = session.Pages();
  Put(out, "pages", pages.Count());
  Put(out, "pagerows", pages.Rows());
  Put(out, "pagecols", pages.Cols());
  pages.ForEach([&](Page& page) {
    out += "\n  ";
    Put(out, "page", page.ID());
    Put(out, "current", page.CurrentField());
    Put(out, "previous", page.PreviousField());
    Put(out, "heyyou", page.HeyYouActive());
    Put(out, "rows", page.Rows());
    Put(out, "cols", page.Cols());
    Put(out, "fields", page.Fields().Count());
    page.Fields().ForEach([&](Field& field) {
      out += "\n    ";
      Put(out, "field", field.ID());
      Put(out, "style", field.Style());
      Put(out, "flags", field.Flags());
      Put(out, "length", field.Length());
      Put(out, "row", field.Row());
      Put(out, "col", field.Col());
      Put(out, "touched", field.Touched());
      Put(out, "fresh", field.FreshFocus());
      Put(out, "value", field.Value());
    });
  });
  return out;
}

std::string RedrawnScreen(Terminal& session) {
  BufferClient drawn;
  session.DrawScreen(drawn, true);
  return drawn.Output();
}

}  // namespace quillmark::testing
