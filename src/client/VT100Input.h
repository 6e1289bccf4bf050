#pragma once
// The input half of the VT100: turns what a terminal sends into key events.
// Plain characters are key presses; escape sequences are collected until
// they are an arrow or function key of the keymap, or complete by the
// grammar terminals send keys in (then an unknown key, dropped at once), or
// stay incomplete for half a second (then dropped). An ESC followed by a
// byte that begins no key is the Esc key alone: the byte is typed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Trace.h"

namespace quillmark {

class Keymap;
class Timer;

// Receives the parser's key events, synchronously.
class VT100Events {
 public:
  virtual ~VT100Events() = default;
  virtual void mobjVT100_evtFunctionKey(int32_t FunctionKey) = 0;
  virtual void mobjVT100_evtKeyPress(std::string_view Character) = 0;
  virtual void mobjVT100_evtUpKey() = 0;
  virtual void mobjVT100_evtDownKey() = 0;
  virtual void mobjVT100_evtLeftKey() = 0;
  virtual void mobjVT100_evtRightKey() = 0;
  // The character the trace shows for each typed byte while what is typed
  // is secret (a password field has the cursor); '\0' while it is not.
  virtual char SecretMask() { return '\0'; }
};

class VT100Input {
 public:
  // A terminal's key sequences are short; more pending data than this is
  // not a key and is dropped at once.
  static constexpr size_t kMaxPending = 64;
  static constexpr int32_t kEscapeTimeoutMs = 500;

  VT100Input();
  ~VT100Input();

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                  std::shared_ptr<const Keymap> keymap, VT100Events* events);
  // Parses one received chunk.
  void InputBuffer(std::string_view Buffer);
  const std::string& PendingSequence() const { return pending_; }
  // A live upgrade: the escape sequence the predecessor had begun, which
  // the next bytes complete (or the timeout drops, as it would have). A
  // key it began with that a longer one may yet extend is found again.
  void ResumePending(std::string_view sequence);

  // Where an escape sequence that starts `sequence` ends by the grammar
  // terminals send keys in: ESC [ parameters, intermediates and a final
  // byte; ESC O and one byte; ESC and one other byte. 0: not complete.
  static size_t GrammarEnd(std::string_view sequence);

 private:
  enum class KeyEvent { None, Up, Down, Right, Left, Function };
  struct Match {
    KeyEvent event = KeyEvent::None;
    int32_t functionKey = 0;
  };
  // How the pending sequence stands after its latest byte.
  struct Verdict {
    enum Kind { Collecting, Key, Unknown } kind = Collecting;
    size_t length = 0;  // of the key or unknown sequence at the start
  };

  void Parse(std::string_view input);
  void PlainKeys(std::string_view piece);
  std::string_view ProcessESCSeq(std::string_view Text);
  bool EscapeWasTheKey(std::string_view next) const;
  Verdict Examine();
  void Conclude(const Verdict& verdict);
  void EndESCSeq();
  bool ParseESCseq(std::string_view Buffer);
  bool StartsAKey(std::string_view sequence) const;
  Match KeyEqualTo(std::string_view sequence) const;
  void Raise(const Match& match);
  void NoteSecret();
  std::string_view Shown(std::string_view sequence);
  void ClearPending();
  void StartTimer();
  void StopTimer();
  void mobjTimer_Timeout();

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  std::shared_ptr<const Keymap> keymap_;
  VT100Events* events_ = nullptr;
  std::string pending_;
  // The longest key the pending sequence began with while a longer key
  // could still follow; 0: none.
  size_t keyLength_ = 0;
  // Set while any of the pending bytes was typed into a secret field.
  char pendingMask_ = '\0';
  std::string shown_;  // the pending sequence as traced, masked
  std::unique_ptr<Timer> mobjTimer;  // made with the first escape sequence
};

}  // namespace quillmark
