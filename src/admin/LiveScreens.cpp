#include "admin/LiveScreens.h"

#include "admin/ScreenRedraw.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Telnet.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"

namespace quillmark {

LiveScreens::LiveScreens(Server& server) : server_(server) {}

LiveScreens::~LiveScreens() {
  for (auto& [id, watched] : watched_) Detach(id, watched);
}

// The connection is looked up again: the one tapped may be gone.
void LiveScreens::Detach(int32_t id, Watched& watched) {
  Telnet* connection = server_.Connection(id);
  if (connection && connection->Tap() == watched.grid.get()) connection->Tap(nullptr);
  watched.tapped = nullptr;
}

// The screen starts as the session's model draws it; from then on the
// connection's own output keeps it.
void LiveScreens::Start(Watched& watched, Terminal& session, Telnet* connection) {
  watched.grid = std::make_unique<ScreenGrid>(session.Rows(), session.Cols());
  watched.grid->Feed(RedrawSession(session, server_.Config()));
  watched.session = &session;
  watched.tapped = connection;
  if (connection) connection->Tap(watched.grid.get());
}

const ScreenGrid* LiveScreens::Watch(int32_t id) {
  Terminals& terminals = server_.Base().Terminals();
  auto found = watched_.find(id);
  if (!terminals.Exists(id)) {
    if (found != watched_.end()) {
      Detach(id, found->second);
      watched_.erase(found);
    }
    return nullptr;
  }
  Terminal& session = terminals.Item(id);
  Telnet* connection = server_.Connection(id);
  Watched& watched = watched_[id];
  watched.asked = std::chrono::steady_clock::now();
  const bool current = watched.grid && watched.session == &session && watched.tapped == connection &&
                       (!connection || connection->Tap() == watched.grid.get());
  if (!current) {
    if (watched.grid) Detach(id, watched);
    Start(watched, session, connection);
  }
  return watched.grid.get();
}

void LiveScreens::Sweep(std::chrono::steady_clock::time_point now) {
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (now - it->second.asked < kLinger) {
      ++it;
      continue;
    }
    Detach(it->first, it->second);
    it = watched_.erase(it);
  }
}

}  // namespace quillmark
