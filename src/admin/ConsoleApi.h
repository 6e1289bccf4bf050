#pragma once
// The console's answers built from the event thread's own state: the
// session and host lists and a screen as JSON, the metrics as Prometheus
// text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmark {

class Host;
class IHost;
class ScreenGrid;
class Server;
struct ReplicationState;

// The session list, built in slices of at most kSlice of the event thread's
// time, so that a list of thousands never holds up the terminals and hosts.
// One build runs at a time; who asks while it runs gets the next one, which
// starts after the question, so no answer is older than its request.
class SessionList {
 public:
  static constexpr std::chrono::microseconds kSlice{1000};
  using Ready = std::function<void(const std::shared_ptr<const std::string>&)>;

  explicit SessionList(Server& server);
  ~SessionList();
  SessionList(const SessionList&) = delete;
  SessionList& operator=(const SessionList&) = delete;

  // `ready` is called on a later turn of the loop, each caller on a turn of
  // its own, with the JSON array of every session.
  void Ask(Ready ready);

 private:
  void Begin();
  void Step();
  void Finish();
  void AnswerNext();

  Server& server_;
  std::vector<Ready> waiting_;
  std::vector<Ready> building_;
  // The build under way: the sessions registered when it began, in registry
  // order, and the links they may name, held so none goes mid-build.
  std::vector<int32_t> ids_;
  size_t next_ = 0;
  std::unordered_map<const IHost*, std::shared_ptr<Host>> links_;
  std::string text_;
  // Callers whose list is built, answered one a turn, each with its list.
  std::vector<Ready> answering_;
  std::vector<std::shared_ptr<const std::string>> answeringList_;
  bool answerPosted_ = false;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The whole list in one go: for a few sessions, and for tests.
std::string SessionsJson(Server& server);
std::string HostsJson(Server& server);
const std::string& ScreenJson(const ScreenGrid& screen);
// The pair: {"role", "active"} on a standby, {"role", "standby"} on an
// active (null without a ReplicationPort), each peer with "address",
// "connected" and "lag_seconds" (null while unknown).
std::string ReplicationJson(const ReplicationState& state);
std::string MetricsText(Server& server, size_t watchedScreens, const ReplicationState& replication);

}  // namespace quillmark
