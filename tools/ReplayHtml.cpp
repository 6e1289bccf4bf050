/*
 * Builds an HTML page in one string from timeline entries, in the order given. HtmlTimeline starts
 * from a fixed head with the styles, then adds a block per entry: its time, followed by a screen
 * or a line of text. Screen cells and trace text both pass through AppendEscaped, which leaves
 * only ASCII in the page.
 */
#include "ReplayHtml.h"

namespace quillmark::tools {

namespace {

// HtmlTimeline replaces both @ID@ marks. The one-letter classes are those that Classes returns, so
// the two must change together.
const char kHead[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Terminal @ID@: replay</title>
<style>
body { font-family: sans-serif; background: #f4f4f0; color: #222; margin: 2em; }
h1 { font-size: 1.3em; }
.entry { margin: 0.4em 0; }
.time { font-family: monospace; color: #666; margin-right: 1em; }
.keys, .reply, .session { font-family: monospace; white-space: pre; }
.keys::before { content: "keys "; color: #06c; font-weight: bold; }
.reply::before { content: "reply "; color: #a50; font-weight: bold; }
.session { color: #666; font-style: italic; }
pre.screen { display: inline-block; margin: 0.3em 0 0.8em 0; padding: 0.5em; line-height: 1.2;
  background: #101810; color: #3f3; border: 2px solid #555; border-radius: 4px; font-size: 15px; }
.screen .b { font-weight: bold; color: #9f9; }
.screen .u { text-decoration: underline; }
.screen .r { background: #3f3; color: #101810; }
.screen .k { animation: blink 1s steps(1) infinite; }
.screen .c { outline: 1px solid #ff0; }
@keyframes blink { 50% { color: transparent; } }
</style>
</head>
<body>
<h1>Terminal @ID@</h1>
<p>Each screen is what the terminal showed after the server's data at that time;
bold, underlined, reverse and blinking cells are drawn so, the cursor is outlined.</p>
)";

void AppendEscaped(std::string& out, char ch) {
  // A plain char may be signed, making 0xE9 negative so that it misses the high-byte test;
  // unsigned, it is 233.
  const unsigned char c = static_cast<unsigned char>(ch);
  switch (ch) {
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    case '&': out += "&amp;"; return;
    case '"': out += "&quot;"; return;
    default: break;
  }
  // Bytes are Latin-1 characters; the page is UTF-8.
  if (c >= 0x80) {
    out += "&#" + std::to_string(c) + ";";
  } else if (c < 0x20 || c == 0x7F) {
    // One blank for each control byte keeps a screen row at its full number of columns.
    out += ' ';
  } else {
    out.push_back(ch);
  }
}

void AppendText(std::string& out, const std::string& text) {
  for (char c : text) AppendEscaped(out, c);
}

// The fixed order makes equal looks equal strings, which AppendScreen compares: a bold, underlined
// cell under the cursor gives "b u c", a plain one the empty string.
std::string Classes(const ScreenImage::Cell& cell, bool cursor) {
  std::string classes;
  const auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!classes.empty()) classes += ' ';
    classes += name;
  };
  add(cell.bold, "b");
  add(cell.underline, "u");
  add(cell.reverse, "r");
  add(cell.blink, "k");
  add(cursor, "c");
  return classes;
}

// Runs of cells with the same look share one span.
void AppendScreen(std::string& out, const ScreenImage& s) {
  out += "<pre class=\"screen\">";
  for (int r = 1; r <= s.rows; ++r) {
    // The classes of the span now open, empty for none; renewed for each row, so no span crosses a
    // line break. Bold A and B before a plain C give one span around AB, then a bare C.
    std::string open;
    for (int c = 1; c <= s.cols; ++c) {
      const ScreenImage::Cell& cell = s.At(r, c);
      const std::string classes = Classes(cell, r == s.cursorRow && c == s.cursorCol);
      if (classes != open) {
        if (!open.empty()) out += "</span>";
        if (!classes.empty()) out += "<span class=\"" + classes + "\">";
        open = classes;
      }
      AppendEscaped(out, cell.ch);
    }
    if (!open.empty()) out += "</span>";
    out += '\n';
  }
  out += "</pre>";
}

}  // namespace

std::string HtmlTimeline(int terminal, const std::vector<TimelineEntry>& timeline) {
  std::string out = kHead;
  // Done before entries are added, so an @ID@ in the trace's own text stays. The loop ends because
  // digits cannot form the mark again.
  for (size_t at; (at = out.find("@ID@")) != std::string::npos;) out.replace(at, 4, std::to_string(terminal));
  for (const auto& e : timeline) {
    out += "<div class=\"entry\"><span class=\"time\">";
    AppendText(out, e.time);
    out += "</span>";
    switch (e.kind) {
      case TimelineEntry::Kind::Screen:
        out += "<br>";
        AppendScreen(out, e.screen);
        break;
      case TimelineEntry::Kind::Keys:
        out += "<span class=\"keys\">";
        AppendText(out, e.text);
        out += "</span>";
        break;
      case TimelineEntry::Kind::Reply:
        out += "<span class=\"reply\">";
        AppendText(out, e.text);
        out += "</span>";
        break;
      case TimelineEntry::Kind::Session:
        out += "<span class=\"session\">";
        AppendText(out, e.text);
        out += "</span>";
        break;
    }
    out += "</div>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace quillmark::tools
