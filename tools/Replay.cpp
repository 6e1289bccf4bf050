// quillmark-replay: rebuilds what a terminal showed, screen by screen, from
// a trace written at level 3.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ReplayHtml.h"
#include "TraceFiles.h"
#include "TraceReplay.h"

using namespace quillmark::tools;

namespace {

// Goes to stdout for --help, and to stderr after the error text when the command line is wrong.
const char kUsage[] =
    "Usage: quillmark-replay [--terminal N] [--at TIME] [--timeline] [--html FILE] TRACE\n"
    "\n"
    "Rebuilds the terminals' screens from a trace written at level 3. The rolled\n"
    "files beside TRACE (TRACE.N ... TRACE.1) are read first, oldest first.\n"
    "\n"
    "  (no --terminal)  one line per terminal: ID, address, first time, last time,\n"
    "                   number of screens sent to it\n"
    "  --terminal N     the screen of terminal N at the end of the trace\n"
    "  --at TIME        the screen as it stood at TIME (YYYY-MM-DD HH:MM:SS[.ffffff],\n"
    "                   or HH:MM:SS[.ffffff] on the trace's first day)\n"
    "  --timeline       every screen change, key and reply of terminal N, in order\n"
    "  --html FILE      the timeline as one self-contained HTML page\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0; 1 when the terminal is not in the trace; 2 when a file cannot\n"
    "be read, the trace holds no level-3 lines, or the command line is wrong.\n";

// Status 1 means the trace was read and holds level-3 lines, but none for the terminal asked for;
// a wrong command line and a failed write share status 2 with a failed read.
constexpr int kNotInTrace = 1, kCannotRead = 2;

// Terminal 0 means that none was named, and an empty trace that no file was. `at` keeps the text
// as typed, since completing it may need the trace's first day.
struct Options {
  int terminal = 0;
  std::optional<std::string> at;
  bool timeline = false;
  std::optional<std::string> html;
  std::string trace;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "quillmark-replay: %s\n", message.c_str());
  return kCannotRead;
}

// Empty input is refused, so a time ending in a bare dot fails in NormalTime and an empty terminal
// ID does not reach std::stoi.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// TIME in the trace's own form, 26 characters, so that it compares with the
// trace's times as text. Empty when it is not a time.
std::string NormalTime(std::string text, const std::string& firstDay) {
  // A colon at index 2 marks a time without a date: 09:30:00.5 gets the first day and a space in
  // front, and its fraction is padded below to .500000.
  if (text.size() >= 8 && text[2] == ':') text = firstDay + " " + text;
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return {};
  // Index 0 starts the four-digit year, the others two-digit fields. The last one ends at 19, the
  // length already checked, so no substr runs short.
  for (size_t i : {0, 5, 8, 11, 14, 17})
    if (!Digits(std::string_view(text).substr(i, i == 0 ? 4 : 2))) return {};
  if (text.size() == 19) return text + ".000000";
  // A fraction needs one to six digits; a seventh would make the text longer than 26 characters.
  if (text[19] != '.' || text.size() > 26 || !Digits(std::string_view(text).substr(20))) return {};
  text.resize(26, '0');
  return text;
}

// Returns an error text, empty when the command line is good.
std::string ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that comes last has no value and falls through to the unknown-option branch.
    // Otherwise the next argument is its value, even one that starts with a dash.
    const bool hasValue = i + 1 < argc;
    if (arg == "--terminal" && hasValue) {
      const std::string value = argv[++i];
      // Nine digits at most keep the number, up to 999999999, within a 32-bit int for std::stoi; 0
      // is refused because it stands for no terminal.
      if (!Digits(value) || value.size() > 9 || std::stoi(value) <= 0) return "not a terminal ID: " + value;
      options.terminal = std::stoi(value);
    } else if (arg == "--at" && hasValue) {
      options.at = argv[++i];
    } else if (arg == "--html" && hasValue) {
      options.html = argv[++i];
    } else if (arg == "--timeline") {
      options.timeline = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return "unknown option or missing value: " + arg;
    } else if (options.trace.empty()) {
      options.trace = arg;
    } else {
      return "one trace only: " + arg;
    }
  }
  if (options.trace.empty()) return "no trace named";
  if (options.terminal == 0 && (options.at || options.timeline || options.html))
    return "--at, --timeline and --html need --terminal";
  return {};
}

void PrintSummary(const TraceReplay& replay) {
  for (const auto& [id, t] : replay.Terminals())
    std::printf("%d\t%s\t%s\t%s\t%zu\n", id, t.address.c_str(), t.first.c_str(), t.last.c_str(), t.screens);
}

void PrintScreen(const ScreenImage& image) {
  for (int r = 1; r <= image.rows; ++r) std::printf("%s\n", image.RowText(r).c_str());
}

// A note of the timeline, its bytes shown as the terminal shows them.
void PrintNote(const TimelineEntry& e, const char* kind) {
  std::string text;
  // A byte above 0x7F becomes two: 0xE9 is printed as C3 A9.
  AppendLatin1AsUtf8(text, e.text);
  std::printf("%s\t%s\t%s\n", e.time.c_str(), kind, text.c_str());
}

void PrintTimeline(const TraceReplay& replay) {
  for (const auto& e : replay.Timeline()) {
    switch (e.kind) {
      case TimelineEntry::Kind::Screen: {
        const ScreenImage& s = e.screen;
        std::printf("%s\tscreen\tcursor %d,%d\n", e.time.c_str(), s.cursorRow, s.cursorCol);
        // RowText fills each row with blanks to the full width, and the frame shows where that is:
        // a screen of 10 rows and 26 columns prints 10 framed rows between two rules of 28
        // characters.
        const std::string rule = "+" + std::string(static_cast<size_t>(s.cols), '-') + "+";
        std::printf("%s\n", rule.c_str());
        for (int r = 1; r <= s.rows; ++r) std::printf("|%s|\n", s.RowText(r).c_str());
        std::printf("%s\n", rule.c_str());
        break;
      }
      case TimelineEntry::Kind::Keys: PrintNote(e, "keys"); break;
      case TimelineEntry::Kind::Reply: PrintNote(e, "reply"); break;
      case TimelineEntry::Kind::Session: PrintNote(e, "session"); break;
    }
  }
}

// The first day of the trace, for a TIME given without a date.
std::string FirstDay(const TraceFiles& files) {
  for (const auto& path : files.Paths()) {
    std::ifstream in(path);
    std::string line;
    // The fields are views into `line`, so the day is returned as a copy, which outlives it.
    TraceLine parsed;
    while (std::getline(in, line))
      if (TraceFiles::Parse(line, parsed)) return std::string(parsed.time.substr(0, 10));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillmark-replay %s\n", QUILLMARK_VERSION);
    return 0;
  }
  Options options;
  if (const std::string error = ParseOptions(argc, argv, options); !error.empty()) {
    std::fprintf(stderr, "quillmark-replay: %s\n\n%s", error.c_str(), kUsage);
    return kCannotRead;
  }
  TraceFiles files(options.trace);
  std::optional<std::string> until;
  if (options.at) {
    // With no readable line the day does not matter: reading fails below.
    const std::string day = FirstDay(files);
    until = NormalTime(*options.at, day.empty() ? "0000-00-00" : day);
    if (until->empty()) return Fail("not a time: " + *options.at + " (YYYY-MM-DD HH:MM:SS[.ffffff] or HH:MM:SS)");
  }
  // Timeline entries are collected only when the list or the page will be written; the chosen
  // terminal's current screen is kept up either way.
  TraceReplay replay(options.terminal, until, options.timeline || options.html.has_value());
  // ForEachLine announces a file before its first line, so `current` is set by the time a line
  // dereferences it. It points at a path owned by `files`, which must therefore outlive the
  // reading.
  const std::string* current = nullptr;
  std::string error;
  const bool read = files.ForEachLine([&](const TraceLine& line) { replay.Line(line, *current); }, error,
                                     [&](const std::string& path) { current = &path; });
  if (!read) return Fail("cannot read " + error);
  // Tested before the summary and the lookup, so a trace of lower levels gives status 2 rather
  // than a bare list or status 1.
  if (!replay.SawLevel3())
    return Fail("the trace holds no level-3 lines; the screens need a trace written with QUILLMARK_TRACE_LEVEL=3");

  if (options.terminal == 0) {
    PrintSummary(replay);
    return 0;
  }
  if (!replay.Terminals().count(options.terminal)) {
    std::fprintf(stderr, "quillmark-replay: terminal %d is not in the trace\n", options.terminal);
    return kNotInTrace;
  }
  // With both options the page is written first and the timeline still printed; the single screen
  // is printed only when neither was asked for.
  if (options.html) {
    std::ofstream out(*options.html, std::ios::binary | std::ios::trunc);
    out << HtmlTimeline(options.terminal, replay.Timeline());
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // covers them all.
    if (!out.flush()) return Fail("cannot write " + *options.html);
  }
  if (options.timeline) {
    PrintTimeline(replay);
  } else if (!options.html) {
    PrintScreen(replay.Screen());
  }
  return 0;
}
