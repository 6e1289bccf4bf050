#pragma once
// Where a standby hears of the active's changes: the inputs as they enter
// the sessions (host commands, terminal keys) and the connection events that
// change a session's record. Unset (nullptr) while no standby is attached, so
// the inputs' paths pay one test.

#include <cstdint>
#include <string_view>

namespace quillmark {

class ChangeFeed {
 public:
  enum class Key : int64_t { Function = 1, Press, Up, Down, Left, Right };

  static ChangeFeed* Attached() { return attached_; }
  static void Attach(ChangeFeed* feed) { attached_ = feed; }

  // Before the session applies it; `hostAddress` names the host that sent it.
  virtual void HostCommand(int32_t id, std::string_view hostAddress, std::string_view command) = 0;
  virtual void TerminalKey(int32_t id, Key key, int32_t functionKey, std::string_view text) = 0;
  // After a link has become (or taken over) the session.
  virtual void SessionStarted(int32_t id) = 0;
  virtual void SessionEnded(int32_t id) = 0;

 protected:
  ~ChangeFeed() = default;

 private:
  static inline ChangeFeed* attached_ = nullptr;
};

}  // namespace quillmark
