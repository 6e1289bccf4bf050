#include "TraceReplay.h"

#include <charconv>
#include <cstdio>

#include "common/TraceEscape.h"
#include "common/TraceWords.h"
#include "common/modGlobal.h"

namespace quillmark::tools {

namespace {

namespace tw = trace_words;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The decimal number at the start of `s`, or -1.
long long NumberAt(std::string_view s) {
  long long value = -1;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() ? value : -1;
}

// "Length: N Data: [...]": bytes that went to or came from a terminal.
bool IsData(std::string_view message) {
  return StartsWith(message, tw::kLength) && message.find(tw::kData) != message.npos;
}

int IdAfter(std::string_view message, std::string_view prefix) {
  if (!StartsWith(message, prefix)) return -1;
  const long long id = NumberAt(message.substr(prefix.size()));
  return id > 0 && id <= INT32_MAX ? static_cast<int>(id) : -1;
}

}  // namespace

TraceReplay::TraceReplay(int terminal, std::optional<std::string> until, bool timeline)
    : terminal_(terminal), until_(std::move(until)), keepTimeline_(timeline) {
  keys_.LoadVT220Table();
}

void TraceReplay::Line(const TraceLine& line, const std::string& file) {
  if (line.level == '3') sawLevel3_ = true;
  if (until_ && !past_ && line.time > *until_) past_ = true;
  const std::string_view source = line.source;
  // A terminal connection's lines are told from a host link's by their
  // shape, not by the name of the channel they were written on.
  if (source == tw::kCommit) {
    if (IsData(line.message)) CommitLine(line, file);
  } else if (source == tw::kReceive) {
    ReceiveLine(line);
  } else if (source == tw::kSendResponse) {
    ReplyLine(line, file);
  } else if (source == tw::kNewSession || source == tw::kRemoveSession) {
    if (line.channel == tw::kServerChannel) SessionLine(line);
  } else if (source == tw::kGetSettings) {
    SettingsLine(line);
  } else if (source == tw::kAccept) {
    current_ = 0;
  }
}

void TraceReplay::SessionLine(const TraceLine& line) {
  const std::string_view m = line.message;
  if (StartsWith(m, tw::kLoadingKeymap)) {
    // Keys are named by the terminal's own table where it is a built-in one.
    if (Chosen()) StartsWith(m.substr(tw::kLoadingKeymap.size()), "VT100'") ? keys_.LoadVT100Table() : keys_.LoadVT220Table();
    return;
  }
  if (const int id = IdAfter(m, tw::kRemoving); id > 0) {
    current_ = id;
    Touch(id, line.time);
    if (Chosen()) {
      Note(TimelineEntry::Kind::Session, line.time, "session ended");
      ended_ = timeline_.size() - 1;
    }
    return;
  }
  const int id = IdAfter(m, tw::kTerminalID);
  if (id <= 0) return;
  current_ = id;
  Touch(id, line.time);
  if (EndsWith(m, tw::kKeptOffline)) {
    // The removal just noted did not end the session: it is kept offline
    // for the terminal to come back to.
    if (Chosen() && ended_) timeline_[*ended_].text = "offline";
    ended_.reset();
    return;
  }
  ended_.reset();
  if (EndsWith(m, tw::kAllocated)) {
    // A new connection: the terminal's screen starts afresh.
    if (Chosen()) {
      screen_.reset();
      lastShown_.reset();
    }
  } else if (const size_t from = m.find(tw::kConnectedFrom); from != m.npos && EndsWith(m, ".")) {
    const size_t start = from + tw::kConnectedFrom.size();
    std::string address(m.substr(start, m.size() - start - 1));
    if (Chosen()) Note(TimelineEntry::Kind::Session, line.time, "connected from " + address);
    terminals_[id].address = std::move(address);
  }
}

void TraceReplay::ReceiveLine(const TraceLine& line) {
  if (line.level == 'E') return;  // a report, not data
  const std::string_view m = line.message;
  if (!IsData(m) && !StartsWith(m, tw::kTerminalID)) {
    // A host packet names its terminal; the block it came in names none.
    if (StartsWith(m, tw::kPacket)) {
      const long long id = NumberAt(m.substr(tw::kPacket.size()));
      current_ = id > 0 && id <= INT32_MAX ? static_cast<int>(id) : 0;
      // A packet for a terminal never seen is no sign of one.
      if (terminals_.count(current_)) Touch(current_, line.time);
    } else {
      current_ = 0;
    }
    return;
  }
  if (const int id = IdAfter(m, tw::kTerminalID); id > 0) {
    current_ = id;
    Touch(id, line.time);
    return;
  }
  if (!Chosen() || !keepTimeline_) return;
  // What a connection's telnet negotiation leaves of its data is nothing.
  if (auto bytes = RawData(line, ""); bytes && !bytes->empty())
    Note(TimelineEntry::Kind::Keys, line.time, KeyNames(*bytes));
}

void TraceReplay::SettingsLine(const TraceLine& line) {
  // "Rows: 16 Cols: 40 Init: [...]"
  const std::string_view m = line.message;
  if (current_ <= 0 || !StartsWith(m, tw::kRows)) return;
  const long long rows = NumberAt(m.substr(tw::kRows.size()));
  const size_t c = m.find(tw::kCols);
  const long long cols = c == m.npos ? -1 : NumberAt(m.substr(c + tw::kCols.size()));
  if (rows <= 0 || cols <= 0 || rows > 1000 || cols > 1000) return;
  sizes_[current_] = {static_cast<int>(rows), static_cast<int>(cols)};
  if (Chosen() && screen_ && (screen_->Rows() != rows || screen_->Cols() != cols)) screen_.reset();
}

void TraceReplay::CommitLine(const TraceLine& line, const std::string& file) {
  if (current_ <= 0) return;
  Touch(current_, line.time);
  if (!Chosen()) {
    if (NumberAt(line.message.substr(tw::kLength.size())) > 0)
      ++terminals_[current_].screens;
    return;
  }
  auto bytes = RawData(line, file);
  if (!bytes || bytes->empty()) return;
  ++terminals_[current_].screens;
  if (!screen_) {
    // A terminal without an address-map entry has 10 rows and 26 columns.
    auto size = sizes_.find(current_);
    const auto [rows, cols] = size != sizes_.end() ? size->second : std::pair{10, 26};
    screen_ = std::make_unique<ReplayScreen>(rows, cols);
  }
  screen_->Feed(*bytes);
  if (!keepTimeline_) return;
  ScreenImage image = screen_->Image();
  if (lastShown_ && image == *lastShown_) return;
  lastShown_ = image;
  TimelineEntry entry{TimelineEntry::Kind::Screen, std::string(line.time), {}, std::move(image)};
  timeline_.push_back(std::move(entry));
}

void TraceReplay::ReplyLine(const TraceLine& line, const std::string& file) {
  if (current_ <= 0) return;
  Touch(current_, line.time);
  if (!Chosen() || !keepTimeline_) return;
  if (auto bytes = RawData(line, file)) {
    std::string shown;
    AppendFormatLogData(shown, *bytes);
    Note(TimelineEntry::Kind::Reply, line.time, shown);
  }
}

void TraceReplay::Touch(int id, std::string_view time) {
  TerminalSummary& t = terminals_[id];
  if (t.first.empty()) t.first = time;
  t.last = time;
}

std::optional<std::string> TraceReplay::RawData(const TraceLine& line, const std::string& file) {
  const std::string_view m = line.message;
  if (!StartsWith(m, tw::kLength) || !EndsWith(m, "]")) return std::nullopt;
  const long long length = NumberAt(m.substr(tw::kLength.size()));
  const size_t open = m.find(tw::kData);
  if (length < 0 || open == m.npos) return std::nullopt;
  const std::string shown = TraceUnescaped(m.substr(open + tw::kData.size(), m.size() - open - tw::kData.size() - 1));
  LogDataDecoder::Result result = decoder_.Decode(shown, static_cast<size_t>(length));
  if (result.uncertain || result.inconsistent) {
    std::fprintf(stderr, "quillmark-replay: %s%s%.*s: the data of this %.*s line %s; read as likeliest\n",
                 file.c_str(), file.empty() ? "" : ": ", static_cast<int>(line.time.size()), line.time.data(),
                 static_cast<int>(line.source.size()), line.source.data(),
                 result.inconsistent ? "does not match its stated length"
                                     : "can be read more than one way (\"^\" or \"%\" in the text)");
  }
  return std::move(result.bytes);
}

void TraceReplay::Note(TimelineEntry::Kind kind, std::string_view time, std::string text) {
  timeline_.push_back(TimelineEntry{kind, std::string(time), std::move(text), {}});
}

// Keys as the operator pressed them: the special keys by name in angle
// brackets, other characters as themselves, other control bytes in the
// caret form.
std::string TraceReplay::KeyNames(std::string_view bytes) const {
  static const char* const kNames[] = {"Up", "Down", "Left", "Right", "Tab", "Delete", "Enter"};
  std::string out;
  while (!bytes.empty()) {
    int best = -1;
    size_t bestLength = 0;
    for (int k = 0; k < Keymap::kKeyCount; ++k) {
      const std::string& raw = keys_.Raw(k);
      if (!raw.empty() && raw.size() > bestLength && bytes.substr(0, raw.size()) == raw) {
        best = k;
        bestLength = raw.size();
      }
    }
    if (best >= 0) {
      out += "<";
      out += best < Keymap::Up ? "F" + std::to_string(best + 1) : kNames[best - Keymap::Up];
      out += ">";
      bytes.remove_prefix(bestLength);
      continue;
    }
    AppendFormatLogData(out, bytes.substr(0, 1));
    bytes.remove_prefix(1);
  }
  return out;
}

ScreenImage TraceReplay::Screen() const {
  if (screen_) return screen_->Image();
  // Nothing was sent to it: an empty screen of its size.
  auto size = sizes_.find(terminal_);
  const auto [rows, cols] = size != sizes_.end() ? size->second : std::pair{10, 26};
  return ReplayScreen(rows, cols).Image();
}

}  // namespace quillmark::tools
