#pragma once
// The screens of the terminals someone watches, kept up to date from what
// their connections commit. A terminal nobody has asked for lately has no
// screen here and its connection no tap.

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "admin/ScreenGrid.h"
#include "client/OutputTap.h"

namespace quillmark {

class Config;
class Server;
class Terminal;

class LiveScreens {
 public:
  // A screen nobody asks for in this long is given up.
  static constexpr std::chrono::seconds kLinger{30};

  explicit LiveScreens(Server& server);
  ~LiveScreens();
  LiveScreens(const LiveScreens&) = delete;
  LiveScreens& operator=(const LiveScreens&) = delete;

  // The screen of session `id`, watched from now on; nullptr when there is
  // no such session.
  const ScreenGrid* Watch(int32_t id);
  // Gives up the screens nobody asked for within kLinger before `now`.
  void Sweep(std::chrono::steady_clock::time_point now);
  size_t Count() const { return watched_.size(); }

 private:
  // One watched session's screen, fed by its connections' commits. A
  // terminal that has come back has been drawn afresh before its first
  // commit reaches here: that drawing is made again from the session.
  class Follower final : public OutputTap {
   public:
    Follower(Terminal& session, const Config& config, uint64_t connection);
    void Committed(uint64_t connection, std::string_view bytes) override;
    const ScreenGrid& Grid() const { return grid_; }

   private:
    Terminal& session_;
    const Config& config_;
    uint64_t connection_;
    ScreenGrid grid_;
  };
  struct Watched {
    std::unique_ptr<Follower> follower;
    const Terminal* session = nullptr;
    std::chrono::steady_clock::time_point asked{};
  };
  void Detach(int32_t id, Watched& watched);
  void Start(Watched& watched, Terminal& session, int32_t id);

  Server& server_;
  std::unordered_map<int32_t, Watched> watched_;
};

}  // namespace quillmark
