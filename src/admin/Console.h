#pragma once
// The operator's console: an HTTP listener on the event loop that shows the
// sessions, hosts and terminal screens, serves the metrics, and with
// AdminControl ends sessions and types into them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/Access.h"
#include "admin/ConsoleApi.h"
#include "admin/HttpConnection.h"
#include "admin/LiveScreens.h"
#include "common/Asio.h"
#include "common/Trace.h"
#include "net/ReplicationState.h"

namespace quillmark {

class Server;

class Console {
 public:
  // Connections that have sent a request: more than this at once are
  // answered 429.
  static constexpr size_t kMaxConnections = 64;
  // From one client address: more connections are closed at once, more
  // event streams answered 429.
  static constexpr size_t kMaxConnectionsPerAddress = 8;
  // Event streams stay open for as long as their pages do, so they may
  // take only half the places, from one address as in all: requests
  // always find one.
  static constexpr size_t kMaxStreamsPerAddress = kMaxConnectionsPerAddress / 2;
  static constexpr size_t kMaxStreams = kMaxConnections / 2;
  // After the accept fails (out of descriptors): how long until it is tried again.
  static constexpr std::chrono::milliseconds kAcceptRetry{100};
  // How often event streams are brought up to date.
  static constexpr std::chrono::milliseconds kStreamTick{100};
  static constexpr size_t kMinTokenLength = 16;

  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Server& server);
  // Opens the listener when AdminPort is set; refuses an address beyond
  // loopback without a token, and a token too short to resist guessing.
  // Failures are reported, never raised. A live upgrade hands over the
  // predecessor's listener instead (its descriptor); it accepts once the
  // event loop runs.
  void Listen(int handedOver = -1);
  // A standby's console shows and never acts: its sessions follow the
  // active's. Promotion gives back what the settings allow.
  void ReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // Where the pair's state is read, at each answer that shows it.
  void Replication(std::function<ReplicationState()> state) { replication_ = std::move(state); }
  // The listener's descriptor for a live upgrade, -1 when none.
  int ListenerDescriptor() { return acceptor_.is_open() ? acceptor_.native_handle() : -1; }
  void Terminate();
  bool Listening() const { return acceptor_.is_open(); }

  HttpResponse Answer(const HttpRequest& request, HttpConnection& connection);

 private:
  void AcceptNext();
  void Accepted(asio::ip::tcp::socket socket);
  // Refusals before the request is looked at: a locked-out address, too
  // many connections. Empty when the request goes on.
  std::optional<HttpResponse> Refusal(const HttpRequest& request, HttpConnection& connection);
  // Counts a wrong token; true when it is answered 429, as more than
  // TokenFailures::kMaxFailuresInAll came within a minute.
  bool TokenFailed(const std::string& address);
  void TokenRefused(const std::string& address);
  void ReportRefusedTokens();
  void SweepLater();
  HttpResponse Route(const HttpRequest& request, std::string_view path, HttpConnection& connection);
  HttpResponse Events(std::string_view target, HttpConnection& connection);
  void StreamLater();
  void StreamTick();
  void PushLists(const std::string& sessions);
  ReplicationState Replication() const;
  HttpResponse SessionRequest(const HttpRequest& request, std::string_view rest, HttpConnection& connection);
  // `from` is the operator's address, for the trace.
  HttpResponse End(int32_t id, const std::string& from);
  HttpResponse Keys(int32_t id, const std::string& bytes, const std::string& from);

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  Server* server_ = nullptr;
  std::optional<Access> access_;
  std::unique_ptr<LiveScreens> screens_;
  std::unique_ptr<SessionList> sessions_;
  bool listsAsked_ = false;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer sweep_;
  asio::steady_timer acceptRetry_;
  std::vector<std::weak_ptr<HttpConnection>> connections_;
  TokenFailures tokenFailures_;
  asio::steady_timer refusedReport_;
  bool refusedReportArmed_ = false;
  // A page's event stream: the lists, and the screen of one terminal or none.
  struct Stream {
    std::shared_ptr<HttpConnection> connection;
    int32_t screen = 0;
    const ScreenGrid* sent = nullptr;
    uint64_t sentGeneration = 0;
    bool gone = false;
    std::chrono::steady_clock::time_point listsSent{};
  };
  std::vector<Stream> streams_;
  asio::steady_timer streamTimer_;
  bool streamTimerArmed_ = false;
  bool control_ = false;
  bool readOnly_ = false;
  std::function<ReplicationState()> replication_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether `address` is one of 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view address);

}  // namespace quillmark
