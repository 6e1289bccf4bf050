#pragma once
// Draws a session's screen from its model, as the terminal shows it when
// the current page was drawn last (Terminal::DrawScreen holds the rules).
// Reads the session and changes nothing in it; the result is VT100 bytes
// for a ScreenGrid.

#include <string>

namespace quillmark {

class Config;
class Terminal;

// `lockShown` false: as a reconnected terminal is drawn, without the lock
// text while the keyboard stays locked.
std::string RedrawSession(Terminal& session, const Config& config, bool lockShown = true);

}  // namespace quillmark
