#include "client/VT100Input.h"

#include "client/Keymap.h"
#include "common/Trap.h"
#include "common/Timer.h"

namespace quillmark {

namespace {
constexpr char kEsc = '\x1b';

bool Within(char c, unsigned char low, unsigned char high) {
  const auto u = static_cast<unsigned char>(c);
  return u >= low && u <= high;
}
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
  // Room for the longest sequence kept, so collecting one does not allocate.
  pending_.reserve(kMaxPending + 1);
  shown_.reserve(kMaxPending + 1);
}

void VT100Input::InputBuffer(std::string_view Buffer) {
  Trap(error_, "InputBuffer", Code::k100, Pass::Off, [&] {
    if (!Buffer.empty()) Parse(Buffer);
  });
}

// Reads are not keystrokes: one chunk may hold several keys, and a key's
// sequence may be split over chunks. A sequence never runs past the next
// ESC, so the chunk is taken in pieces that end before one.
void VT100Input::Parse(std::string_view input) {
  while (!input.empty()) {
    const std::string_view piece = input.substr(0, input.find(kEsc, 1));
    input.remove_prefix(piece.size());
    if (piece.front() == kEsc) {
      // A new sequence: whatever was pending will not complete now.
      if (!pending_.empty()) EndESCSeq();
    } else if (pending_.empty()) {
      PlainKeys(piece);
      continue;
    }
    PlainKeys(ProcessESCSeq(piece));
  }
}

void VT100Input::PlainKeys(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) events_->mobjVT100_evtKeyPress(piece.substr(i, 1));
}

// Appends the piece to the pending sequence up to where the sequence is a
// key or complete; returns the rest of the piece, which is typed keys.
std::string_view VT100Input::ProcessESCSeq(std::string_view Text) {
  std::string_view rest;
  Trap(error_, "ProcessESCSeq", Code::k100, Pass::Off, [&] {
    if (EscapeWasTheKey(Text)) {
      EndESCSeq();
      rest = Text;
      return;
    }
    if (pending_.empty()) StartTimer();
    NoteSecret();
    Verdict verdict;
    size_t used = 0;
    while (used < Text.size() && verdict.kind == Verdict::Collecting && pending_.size() <= kMaxPending) {
      const char c = Text[used++];
      if (c == '\0') continue;
      pending_.push_back(c);
      verdict = Examine();
    }
    if (verdict.kind == Verdict::Collecting && pending_.size() > kMaxPending) {
      // Not a key: the rest of the piece is more of the same.
      for (; used < Text.size(); ++used)
        if (Text[used] != '\0') pending_.push_back(Text[used]);
    }
    Conclude(verdict);
    rest = Text.substr(used);
  });
  return rest;
}

// An ESC that ended the previous read, and this read does not go on with a
// sequence: the ESC alone was the key.
bool VT100Input::EscapeWasTheKey(std::string_view next) const {
  if (pending_.size() != 1) return false;
  const size_t first = next.find_first_not_of('\0');
  if (first == std::string_view::npos) return false;
  const char both[] = {kEsc, next[first]};
  if (both[1] == '[' || both[1] == 'O') return false;
  return !StartsAKey({both, 2}) && KeyEqualTo({both, 2}).event == KeyEvent::None;
}

VT100Input::Verdict VT100Input::Examine() {
  const bool longerKey = StartsAKey(pending_);
  if (KeyEqualTo(pending_).event != KeyEvent::None) {
    if (!longerKey) return {Verdict::Key, pending_.size()};
    keyLength_ = pending_.size();  // the longer key may yet come
    return {};
  }
  // The start of a key is never complete: a keymap may hold values outside
  // the grammar.
  if (longerKey) return {};
  if (keyLength_ > 0) return {Verdict::Key, keyLength_};
  // ESC and a byte that begins no key: the ESC alone was the key, as when
  // the byte comes in the next read, and the byte is typed.
  if (pending_.size() == 2 && pending_[1] != '[' && pending_[1] != 'O') return {Verdict::Unknown, 1};
  if (const size_t end = GrammarEnd(pending_)) return {Verdict::Unknown, end};
  return {};
}

size_t VT100Input::GrammarEnd(std::string_view sequence) {
  const size_t n = sequence.size();
  if (n < 2) return 0;
  if (sequence[1] == '[') {
    size_t i = 2;
    while (i < n && Within(sequence[i], 0x30, 0x3F)) ++i;
    while (i < n && Within(sequence[i], 0x20, 0x2F)) ++i;
    return i < n && Within(sequence[i], 0x40, 0x7E) ? i + 1 : 0;
  }
  if (sequence[1] == 'O') return n >= 3 ? 3 : 0;
  return 2;
}

void VT100Input::Conclude(const Verdict& verdict) {
  const size_t length = verdict.kind == Verdict::Collecting ? pending_.size() : verdict.length;
  if (trace_.Enabled(2))
    trace_.WriteTrace(2, "ProcessESCSeq", "Buffer: [", Escaped{Shown(std::string_view(pending_).substr(0, length))},
                      "]");
  if (verdict.kind == Verdict::Collecting) {
    if (ParseESCseq(pending_))
      ClearPending();
    else if (pending_.size() > kMaxPending)
      EndESCSeq();
    return;
  }
  // What followed the sequence (possible only where a longer key could have
  // come) is typed keys: a piece holds no ESC after its first byte.
  char tail[kMaxPending + 1];
  const size_t tailLength = pending_.copy(tail, sizeof tail, length);
  pending_.resize(length);
  if (verdict.kind == Verdict::Key) {
    ParseESCseq(pending_);
    ClearPending();
  } else {
    EndESCSeq();
  }
  PlainKeys({tail, tailLength});
}

bool VT100Input::ParseESCseq(std::string_view Buffer) {
  bool raised = true;  // after a failure the sequence is dropped
  Trap(error_, "ParseESCseq", Code::k100, Pass::Off, [&] {
    const Match match = KeyEqualTo(Buffer);
    raised = match.event != KeyEvent::None;
    if (raised) Raise(match);
  });
  return raised;
}

// Whether a key's value is longer than the sequence and begins with it.
bool VT100Input::StartsAKey(std::string_view sequence) const {
  const Keymap& k = *keymap_;
  auto longer = [&](const std::string& raw) { return raw.size() > sequence.size() && raw.starts_with(sequence); };
  if (longer(k.UpKeyRaw()) || longer(k.DownKeyRaw()) || longer(k.RightKeyRaw()) || longer(k.LeftKeyRaw()))
    return true;
  for (int32_t n = 1; n <= 30; ++n)
    if (longer(k.FKeyRaw(n))) return true;
  return false;
}

// The key whose value equals the sequence; where two share a value the
// earlier in the order Up, Down, Right, Left, F1 ... F30 wins.
VT100Input::Match VT100Input::KeyEqualTo(std::string_view sequence) const {
  if (sequence.empty()) return {};
  const Keymap& k = *keymap_;
  if (sequence == k.UpKeyRaw()) return {KeyEvent::Up, 0};
  if (sequence == k.DownKeyRaw()) return {KeyEvent::Down, 0};
  if (sequence == k.RightKeyRaw()) return {KeyEvent::Right, 0};
  if (sequence == k.LeftKeyRaw()) return {KeyEvent::Left, 0};
  for (int32_t n = 1; n <= 30; ++n)
    if (sequence == k.FKeyRaw(n)) return {KeyEvent::Function, n};
  return {};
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
    if (trace_.Enabled(1))
      trace_.WriteTrace(1, "EndESCSeq", "!!! The following escaped data is being discarded [",
                        Escaped{Shown(pending_)}, "] !!!!");
    ClearPending();
  });
}

// Asked while bytes are added, not later: the timer may end a sequence
// after the connection has gone.
void VT100Input::NoteSecret() {
  if (const char mask = events_->SecretMask()) pendingMask_ = mask;
}

// Bytes typed into a secret field are traced as its mask, all but the ESC
// and a [ or O right after it, which say only what kind of sequence it is.
std::string_view VT100Input::Shown(std::string_view sequence) {
  if (pendingMask_ == '\0') return sequence;
  shown_.assign(sequence);
  for (size_t i = 1; i < shown_.size(); ++i)
    if (i != 1 || (shown_[i] != '[' && shown_[i] != 'O')) shown_[i] = pendingMask_;
  return shown_;
}

void VT100Input::ClearPending() {
  StopTimer();
  pending_.clear();
  keyLength_ = 0;
  pendingMask_ = '\0';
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

void VT100Input::ResumePending(std::string_view sequence) {
  ClearPending();
  // Found again as Examine found it, byte by byte: the key the sequence
  // began with, which a longer key may yet extend.
  for (const char c : sequence) {
    pending_.push_back(c);
    if (KeyEqualTo(pending_).event != KeyEvent::None && StartsAKey(pending_)) keyLength_ = pending_.size();
  }
  if (!pending_.empty()) StartTimer();
}

}  // namespace quillmark
