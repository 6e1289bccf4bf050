#include "client/VT100Input.h"

#include "client/Keymap.h"
#include "common/Trap.h"
#include "common/Timer.h"

namespace quillmark {

namespace {
constexpr char kEsc = '\x1b';
constexpr unsigned char kIac = 255;
}  // namespace

VT100Input::VT100Input() = default;

VT100Input::~VT100Input() {
  if (mobjTimer) mobjTimer->StopTimer();
}

void VT100Input::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                            std::shared_ptr<const Keymap> keymap, VT100Events* events) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("VT100");
  error_ = trace_.ErrorObject();
  keymap_ = std::move(keymap);
  events_ = events;
}

void VT100Input::InputBuffer(std::string_view Buffer) {
  Trap(error_, "InputBuffer", Code::k100, Pass::Off, [&] {
    // Telnet commands are skipped only at the start of the chunk and right
    // after another telnet command.
    size_t position = 0;
    while (skipTelnetCommands_ && position < Buffer.size() && static_cast<unsigned char>(Buffer[position]) == kIac)
      position += 3;
    if (position < Buffer.size()) Parse(Buffer.substr(position));
  });
}

// Reads are not keystrokes: one chunk may hold several keys, and a key's
// sequence may be split over chunks.
void VT100Input::Parse(std::string_view input) {
  while (!input.empty()) {
    if (input.front() == kEsc) {
      // A new sequence: whatever was pending will not complete now.
      if (!pending_.empty()) EndESCSeq();
      ProcessESCSeq(input);
      return;
    }
    const std::string_view piece = input.substr(0, input.find(kEsc));
    if (!pending_.empty())
      ProcessESCSeq(piece);
    else
      PlainKeys(piece);
    input.remove_prefix(piece.size());
  }
}

void VT100Input::PlainKeys(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) events_->mobjVT100_evtKeyPress(piece.substr(i, 1));
}

void VT100Input::ProcessESCSeq(std::string_view Text) {
  Trap(error_, "ProcessESCSeq", Code::k100, Pass::Off, [&] {
    if (pending_.empty()) StartTimer();
    for (char c : Text)
      if (c != '\0') pending_.push_back(c);
    for (;;) {
      const Match match = LongestKeyAtStart(pending_);
      if (match.length == 0 || match.length == pending_.size()) {
        trace_.WriteTrace(2, "ProcessESCSeq", "Buffer: [", Escaped{pending_}, "]");
        if (ParseESCseq(pending_)) {
          StopTimer();
          pending_.clear();
        } else if (pending_.size() > kMaxPending) {
          EndESCSeq();
        }
        return;  // matched, dropped, or not complete yet
      }
      // A key followed by more: raise it, then what follows is new input.
      // Only the key's own sequence is traced: what follows may be typed
      // into a password field.
      trace_.WriteTrace(2, "ProcessESCSeq", "Buffer: [",
                        Escaped{std::string_view(pending_).substr(0, match.length)}, "]");
      std::string rest = pending_.substr(match.length);
      StopTimer();
      pending_.clear();
      Raise(match);
      const size_t esc = rest.find(kEsc);
      PlainKeys(std::string_view(rest).substr(0, esc));
      if (esc == std::string::npos) return;
      pending_.assign(rest, esc);
      StartTimer();
    }
  });
}

bool VT100Input::ParseESCseq(std::string_view Buffer) {
  bool raised = true;  // after a failure the sequence is dropped
  Trap(error_, "ParseESCseq", Code::k100, Pass::Off, [&] {
    Match match = LongestKeyAtStart(Buffer);
    raised = match.length == Buffer.size() && match.length > 0;
    if (raised) Raise(match);
  });
  return raised;
}

// The key whose value the buffer begins with; the longest wins, ties go to
// the earlier key in the order Up, Down, Right, Left, F1 ... F30.
VT100Input::Match VT100Input::LongestKeyAtStart(std::string_view buffer) const {
  Match best;
  auto consider = [&](const std::string& raw, KeyEvent event, int32_t functionKey) {
    if (raw.empty() || raw.size() <= best.length || buffer.substr(0, raw.size()) != raw) return;
    best = Match{event, functionKey, raw.size()};
  };
  const Keymap& k = *keymap_;
  consider(k.UpKeyRaw(), KeyEvent::Up, 0);
  consider(k.DownKeyRaw(), KeyEvent::Down, 0);
  consider(k.RightKeyRaw(), KeyEvent::Right, 0);
  consider(k.LeftKeyRaw(), KeyEvent::Left, 0);
  for (int32_t n = 1; n <= 30; ++n) consider(k.FKeyRaw(n), KeyEvent::Function, n);
  return best;
}

void VT100Input::Raise(const Match& match) {
  switch (match.event) {
    case KeyEvent::Up: events_->mobjVT100_evtUpKey(); break;
    case KeyEvent::Down: events_->mobjVT100_evtDownKey(); break;
    case KeyEvent::Right: events_->mobjVT100_evtRightKey(); break;
    case KeyEvent::Left: events_->mobjVT100_evtLeftKey(); break;
    case KeyEvent::Function: events_->mobjVT100_evtFunctionKey(match.functionKey); break;
    case KeyEvent::None: break;
  }
}

void VT100Input::EndESCSeq() {
  Trap(error_, "EndESCSeq", Code::k100, Pass::Off, [&] {
    trace_.WriteTrace(1, "EndESCSeq", "!!! The following escaped data is being discarded [",
                      Escaped{pending_}, "] !!!!");
    StopTimer();
    pending_.clear();
  });
}

void VT100Input::StartTimer() {
  if (!mobjTimer) {
    mobjTimer = std::make_unique<Timer>();
    mobjTimer->Intialize(processTrace_, trace_);
    mobjTimer->Timeout = [this] { mobjTimer_Timeout(); };
  }
  mobjTimer->TimerType = 0;
  mobjTimer->StartTimer(kEscapeTimeoutMs);
}

void VT100Input::StopTimer() {
  if (mobjTimer) mobjTimer->StopTimer();
}

void VT100Input::mobjTimer_Timeout() {
  if (!pending_.empty()) EndESCSeq();
}

}  // namespace quillmark
