#pragma once
// The input half of the VT100: turns what a terminal sends into key events.
// Plain characters are key presses; escape sequences are collected until
// they are an arrow or function key of the keymap, and dropped when they
// stay incomplete for half a second.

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
  // Off on a link that carries no telnet (SSH): a 255 there is a byte typed.
  void SkipTelnetCommands(bool skip) { skipTelnetCommands_ = skip; }
  const std::string& PendingSequence() const { return pending_; }

 private:
  enum class KeyEvent { None, Up, Down, Right, Left, Function };
  struct Match {
    KeyEvent event = KeyEvent::None;
    int32_t functionKey = 0;
    size_t length = 0;
  };

  void Parse(std::string_view input);
  void PlainKeys(std::string_view piece);
  void ProcessESCSeq(std::string_view Text);
  void EndESCSeq();
  bool ParseESCseq(std::string_view Buffer);
  Match LongestKeyAtStart(std::string_view buffer) const;
  void Raise(const Match& match);
  void StartTimer();
  void StopTimer();
  void mobjTimer_Timeout();

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  std::shared_ptr<const Keymap> keymap_;
  VT100Events* events_ = nullptr;
  std::string pending_;
  bool skipTelnetCommands_ = true;
  std::unique_ptr<Timer> mobjTimer;  // made with the first escape sequence
};

}  // namespace quillmark
