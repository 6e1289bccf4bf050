#pragma once
// Walks a level-3 trace and follows every terminal: when it was seen, from
// which address, how many screens it was sent; for one chosen terminal it
// rebuilds the screen and, when asked, the timeline of screens, keys and
// replies.
//
// The server writes one event at a time, so the lines of one event follow
// each other. An event names its terminal in its first lines (a session
// allocated or removed, a host packet's terminal number, the terminal whose
// data was received); the screen data and replies that follow are that
// terminal's.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogDataDecoder.h"
#include "ReplayScreen.h"
#include "TraceFiles.h"
#include "client/Keymap.h"

namespace quillmark::tools {

struct TerminalSummary {
  std::string address, first, last;
  size_t screens = 0;
};

struct TimelineEntry {
  enum class Kind { Screen, Keys, Reply, Session } kind;
  std::string time;
  std::string text;   // keys, reply or session note
  ScreenImage screen;  // for Kind::Screen
};

class TraceReplay {
 public:
  // `terminal` 0: only the summaries. `until`: a time in the trace's form;
  // lines after it are not replayed. `timeline`: keep every change.
  TraceReplay(int terminal, std::optional<std::string> until, bool timeline);

  void Line(const TraceLine& line, const std::string& file);

  bool SawLevel3() const { return sawLevel3_; }
  const std::map<int, TerminalSummary>& Terminals() const { return terminals_; }
  // The chosen terminal's screen at the end (or at `until`).
  ScreenImage Screen() const;
  const std::vector<TimelineEntry>& Timeline() const { return timeline_; }

 private:
  void SessionLine(const TraceLine& line);
  void ReceiveLine(const TraceLine& line);
  void SettingsLine(const TraceLine& line);
  void CommitLine(const TraceLine& line, const std::string& file);
  void ReplyLine(const TraceLine& line, const std::string& file);
  void Touch(int id, std::string_view time);
  bool Chosen() const { return terminal_ > 0 && current_ == terminal_ && !past_; }
  // The bytes of a "Length: n Data: [...]" message; nothing when it is not one.
  std::optional<std::string> RawData(const TraceLine& line, const std::string& file);
  void Note(TimelineEntry::Kind kind, std::string_view time, std::string text);
  std::string KeyNames(std::string_view bytes) const;

  int terminal_;
  std::optional<std::string> until_;
  bool keepTimeline_;
  bool past_ = false;
  bool sawLevel3_ = false;
  int current_ = 0;
  std::map<int, TerminalSummary> terminals_;
  std::map<int, std::pair<int, int>> sizes_;  // rows, cols from the settings line
  std::unique_ptr<ReplayScreen> screen_;
  std::optional<ScreenImage> lastShown_;
  std::vector<TimelineEntry> timeline_;
  // The "session ended" note of the removal under way, until the removal
  // says whether the session is kept.
  std::optional<size_t> ended_;
  Keymap keys_;
  LogDataDecoder decoder_;
};

}  // namespace quillmark::tools
