#include "admin/LiveScreens.h"

#include "admin/ScreenRedraw.h"
#include "common/Trap.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"
#include "net/Telnet.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace {
// Clears everything, as a fresh screen.
constexpr std::string_view kReset = "\x1b" "c";
}  // namespace

LiveScreens::Follower::Follower(Terminal& session, const Config& config, uint64_t connection)
    : session_(session), config_(config), connection_(connection), grid_(session.Rows(), session.Cols()) {
  grid_.Feed(RedrawSession(session_, config_));
}

void LiveScreens::Follower::Committed(uint64_t connection, std::string_view bytes) {
  if (connection != connection_) {
    connection_ = connection;
    grid_.Feed(kReset);
    grid_.Feed(RedrawSession(session_, config_, false));
  }
  grid_.Feed(bytes);
}

LiveScreens::LiveScreens(Server& server) : server_(server) {}

LiveScreens::~LiveScreens() {
  for (auto& [id, watched] : watched_) Detach(id, watched);
}

// The session is looked up again: the one tapped may be gone.
void LiveScreens::Detach(int32_t id, Watched& watched) {
  Ignore([&] {
    Terminals& terminals = server_.Base().Terminals();
    if (!terminals.Exists(id)) return;
    Terminal& session = terminals.Item(id);
    if (session.Tap() == watched.follower.get()) session.Tap(nullptr);
  });
}

// The screen starts as the session's model draws it; from then on the
// output of its connections keeps it, a reconnected terminal's too.
void LiveScreens::Start(Watched& watched, Terminal& session, int32_t id) {
  const Telnet* connection = server_.Sessions().Connection(id);
  watched.follower = std::make_unique<Follower>(session, server_.Config(), connection ? connection->Serial() : 0);
  watched.session = &session;
  session.Tap(watched.follower.get());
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
  Watched& watched = watched_[id];
  watched.asked = std::chrono::steady_clock::now();
  // A session made anew under the ID has no tap, even where the old one was.
  const bool current = watched.follower && watched.session == &session && session.Tap() == watched.follower.get();
  if (!current) {
    if (watched.follower) Detach(id, watched);
    Start(watched, session, id);
  }
  return &watched.follower->Grid();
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
