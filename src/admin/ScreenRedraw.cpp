#include "admin/ScreenRedraw.h"

#include "client/BufferClient.h"
#include "terminal/Terminal.h"

namespace quillmark {

// The session owns every rule of what its screen shows; this only gives it
// a buffer to draw on. The fields read their settings themselves.
std::string RedrawSession(Terminal& session, const Config&, bool lockShown) {
  BufferClient out;
  session.DrawScreen(out, lockShown);
  return out.Output();
}

}  // namespace quillmark
