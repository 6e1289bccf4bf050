#include "admin/ConsoleApi.h"

#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "admin/ScreenGrid.h"
#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "common/Trap.h"
#include "common/Settings.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Host.h"
#include "net/ReplicationState.h"
#include "net/Server.h"
#include "net/Sessions.h"
#include "net/Telnet.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"

namespace quillmark {

namespace json = boost::json;

namespace {

// Gives UTC with whole seconds, such as 2024-01-02T03:04:05Z; fractions are dropped. gmtime_r
// fills the local struct, where gmtime would use a shared one.
std::string Rfc3339(std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}


// The registered links, under the IHost their sessions know them by: one
// look-up per session, not a walk of the links. A session whose link has
// ended finds none.
using Links = std::unordered_map<const IHost*, std::shared_ptr<Host>>;

// The map shares ownership of the links. While it is held across several slices, no link in it is
// freed and no new one can appear at the same address under an old key.
Links RegisteredLinks(Server& server) {
  Links links;
  for (auto& link : server.Base().HostLinks()) links.emplace(link.get(), link);
  return links;
}

json::object SessionObject(Server& server, const Links& links, Terminal& session) {
  const int32_t id = session.ID();
  Telnet* connection = server.Sessions().Connection(id);
  const auto link = links.find(session.CurrentHost());
  const Host* host = link == links.end() ? nullptr : link->second.get();
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                     session.LastTouched);
  json::object o;
  o["id"] = id;
  o["address"] = connection ? connection->RemoteAddress() : std::string();
  o["last_address"] = server.Sessions().LastAddress(id);
  o["online"] = connection != nullptr;
  const Sessions::LinkIdentity* terminalLink = connection ? server.Sessions().Link(id) : nullptr;
  o["transport"] = terminalLink ? std::string(Word(terminalLink->transport)) : std::string();
  o["identity"] = terminalLink ? Latin1ToUtf8(terminalLink->identity) : std::string();
  o["persistent"] = server.Sessions().Persistent(id);
  o["keymap"] = Latin1ToUtf8(server.Config().TerminalKeymap(id));
  o["rows"] = session.Rows();
  o["cols"] = session.Cols();
  o["host"] = host ? host->RemoteAddress() : std::string();
  o["locked"] = session.KeyboardLocked();
  o["page"] = session.CurrentPage();
  o["idle_seconds"] = std::max<int64_t>(idle.count(), 0);
  if (connection)
    o["connected_at"] = Rfc3339(connection->ConnectedAt());
  else
    o["connected_at"] = nullptr;
  return o;
}

// One session's object after the others of an array begun with "[".
void AppendSession(std::string& out, Server& server, const Links& links, Terminal& session) {
  // The opening bracket alone has length 1, so the first session gets no comma before it and each
  // later one does.
  if (out.size() > 1) out.push_back(',');
  out.append(json::serialize(SessionObject(server, links, session)));
}

// `name` is the whole sample name including its labels, written as given; quotes in label values
// must already be in place.
void Line(std::string& out, std::string_view name, uint64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// Called once for each metric name, before its samples, as the text format wants the HELP and TYPE
// lines ahead of them.
void Type(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A bucket's bound: the shortest text that reads back as the same number.
std::string Bound(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The first two fields of statm are total and resident size in pages, hence the multiplication
  // by the page size. If the file cannot be read, `resident` gives 0.
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t OpenDescriptors() {
  std::error_code ec;
  uint64_t count = 0;
  // Reading the directory takes a descriptor of its own, which is counted too. An error ends the
  // walk and the count reached so far is returned.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

}  // namespace

// Builds the whole list in one go and holds the loop for that time, unlike SessionList below.
std::string SessionsJson(Server& server) {
  std::string out = "[";
  const Links links = RegisteredLinks(server);
  server.Base().Terminals().ForEach([&](Terminal& session) { AppendSession(out, server, links, session); });
  out.push_back(']');
  return out;
}

SessionList::SessionList(Server& server) : server_(server) {}

SessionList::~SessionList() = default;

// A caller that arrives during a build is not given that build's list but waits for the next one,
// so its list is never older than its question. All who wait by then share one build.
void SessionList::Ask(Ready ready) {
  waiting_.push_back(std::move(ready));
  if (!running_) Begin();
}

void SessionList::Begin() {
  running_ = true;
  // `building_` is empty here, as Finish has cleared it, so the swap moves all waiting callers
  // into this build and leaves the queue free for new ones.
  building_.swap(waiting_);
  waiting_.clear();
  ids_.clear();
  next_ = 0;
  text_ = "[";
  links_.clear();
  Ignore([&] {
    Terminals& terminals = server_.Base().Terminals();
    ids_.reserve(terminals.Count());
    // Numbers are kept, not references, since a session may end before its slice comes. If this
    // fails before any number is noted, the callers get an empty array.
    terminals.ForEach([&](Terminal& session) { ids_.push_back(session.ID()); });
    links_ = RegisteredLinks(server_);
  });
  std::weak_ptr<bool> alive = alive_;
  asio::post(EventLoop(), [this, alive] {
    if (!alive.expired()) Step();
  });
}

// A slice: sessions until the time is up (the clock read every few), then
// the rest on a later turn. A session that has ended since the build began
// is left out; one that began since waits for the next build.
void SessionList::Step() {
  const auto until = std::chrono::steady_clock::now() + kSlice;
  Ignore([&] {
    Terminals& terminals = server_.Base().Terminals();
    for (size_t done = 0; next_ < ids_.size(); ++done) {
      // The clock is first read after 15 sessions and then after every 16 more. As `done` starts
      // anew with each slice, even a slice already out of time gets through 15, and the build
      // always moves on.
      if (done % 16 == 15 && std::chrono::steady_clock::now() >= until) break;
      // The index advances before the session is read, so one that throws is not tried again in
      // the next slice.
      const int32_t id = ids_[next_++];
      if (terminals.Exists(id)) AppendSession(text_, server_, links_, terminals.Item(id));
    }
  });
  if (next_ < ids_.size()) {
    std::weak_ptr<bool> alive = alive_;
    asio::post(EventLoop(), [this, alive] {
      if (!alive.expired()) Step();
    });
    return;
  }
  Finish();
}

// Each caller is answered on a turn of its own, one after the other, so
// the loop polls its sockets between two of them: handing a large list to
// several connections in one go would hold the thread as long as a build.
void SessionList::Finish() {
  text_.push_back(']');
  auto list = std::make_shared<const std::string>(std::move(text_));
  text_.clear();
  links_.clear();
  answering_.insert(answering_.end(), std::make_move_iterator(building_.begin()),
                    std::make_move_iterator(building_.end()));
  building_.clear();
  // Pairs each caller with its list. With two callers left from an earlier build and three new
  // ones, places 0 and 1 keep the old list and only 2 to 4 get this one.
  answeringList_.resize(answering_.size(), list);
  AnswerNext();
  // Cleared only after the answers are queued; callers who came during the build then start the
  // next one at once.
  running_ = false;
  if (!waiting_.empty()) Begin();
}

void SessionList::AnswerNext() {
  // One answer is posted at a time. A second call while one is pending does nothing, as the posted
  // turn calls here again until the queue is empty.
  if (answerPosted_ || answering_.empty()) return;
  answerPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  asio::post(EventLoop(), [this, alive] {
    if (alive.expired()) return;
    answerPosted_ = false;
    // Caller and list are taken out of the queues before the call, so the queues are consistent
    // whatever the callback does, and one that throws does not hold up those behind it.
    Ready ready = std::move(answering_.front());
    std::shared_ptr<const std::string> list = std::move(answeringList_.front());
    answering_.erase(answering_.begin());
    answeringList_.erase(answeringList_.begin());
    Ignore([&] { ready(list); });
    AnswerNext();
  });
}

std::string HostsJson(Server& server) {
  json::array hosts;
  std::unordered_map<const IHost*, int64_t> served;
  // One pass counts the sessions of each host, so the links need no walk of their own. Sessions
  // without a registered link are counted under keys that the loop below does not look up.
  server.Base().Terminals().ForEach([&](Terminal& session) { ++served[session.CurrentHost()]; });
  for (const auto& host : server.Base().HostLinks()) {
    const auto count = served.find(host.get());
    json::object o;
    o["address"] = host->RemoteAddress();
    o["connected_at"] = Rfc3339(host->ConnectedAt());
    o["sessions"] = count == served.end() ? 0 : count->second;
    hosts.push_back(std::move(o));
  }
  return json::serialize(hosts);
}

// `attrs` gives each cell's video as one hex digit: 1 bold, 2 underline,
// 4 blink, 8 reverse.
namespace {

std::string BuildScreenJson(const ScreenGrid& screen) {
  json::array lines, attrs;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int row = 1; row <= screen.Rows(); ++row) {
    lines.emplace_back(Latin1ToUtf8(screen.Line(row)));
    std::string video;
    // Rows and columns count from 1. The mask keeps the index within the 16 digits: bold and
    // reverse give 1 + 8 = 9, underline and reverse 2 + 8 = 10, written "a".
    for (int col = 1; col <= screen.Cols(); ++col) video.push_back(kHex[screen.Attrs(row, col) & 15]);
    attrs.emplace_back(video);
  }
  json::object o;
  o["rows"] = screen.Rows();
  o["cols"] = screen.Cols();
  o["lines"] = std::move(lines);
  o["attrs"] = std::move(attrs);
  o["cursor"] = json::object{{"row", screen.CursorRow()}, {"col", screen.CursorCol()}};
  return json::serialize(o);
}

}  // namespace

const std::string& ScreenJson(const ScreenGrid& screen) { return screen.Answer(BuildScreenJson); }

std::string ReplicationJson(const ReplicationState& state) {
  const bool standby = state.role == ReplicationState::Role::Standby;
  json::object peer;
  peer["address"] = state.peer;
  peer["connected"] = state.connected;
  if (state.lagSeconds)
    peer["lag_seconds"] = *state.lagSeconds;
  else
    peer["lag_seconds"] = nullptr;
  json::object o;
  o["role"] = standby ? "standby" : "active";
  if (standby)
    o["active"] = std::move(peer);
  else if (state.paired)
    o["standby"] = std::move(peer);
  else
    o["standby"] = nullptr;
  return json::serialize(o);
}

std::string MetricsText(Server& server, size_t watchedScreens, const ReplicationState& replication) {
  const Metrics& m = Counters();
  uint64_t online = 0, offline = 0;
  server.Base().Terminals().ForEach([&](Terminal& session) { ++(server.Sessions().Connection(session.ID()) ? online : offline); });
  std::string out;
  Type(out, "quillmark_sessions", "gauge", "Terminal sessions by state.");
  Line(out, "quillmark_sessions{state=\"online\"}", online);
  Line(out, "quillmark_sessions{state=\"offline\"}", offline);
  Type(out, "quillmark_hosts", "gauge", "Connected host links.");
  Line(out, "quillmark_hosts", server.Base().HostLinks().size());
  Type(out, "quillmark_terminal_links", "gauge", "Open terminal links in session by transport.");
  for (const Transport transport : {Transport::Telnet, Transport::Tls, Transport::Ssh, Transport::Web})
    Line(out, "quillmark_terminal_links{transport=\"" + std::string(Word(transport)) + "\"}",
         server.Sessions().Links(transport));
  Type(out, "quillmark_terminal_handshake_failures_total", "counter", "TLS and SSH handshakes and authentications that failed.");
  Line(out, "quillmark_terminal_handshake_failures_total{transport=\"tls\"}", m.tlsHandshakeFailures);
  Line(out, "quillmark_terminal_handshake_failures_total{transport=\"ssh\"}", m.sshHandshakeFailures);
  Type(out, "quillmark_terminal_connections_total", "counter", "Terminal connections by result.");
  Line(out, "quillmark_terminal_connections_total{result=\"accepted\"}", m.terminalsAccepted);
  Line(out, "quillmark_terminal_connections_total{result=\"refused\"}", m.terminalsRefused);
  Type(out, "quillmark_host_connections_total", "counter", "Host connections by result.");
  Line(out, "quillmark_host_connections_total{result=\"accepted\"}", m.hostsAccepted);
  Line(out, "quillmark_host_connections_total{result=\"refused\"}", m.hostsRefused);
  Type(out, "quillmark_replies_total", "counter", "Replies sent to hosts.");
  Line(out, "quillmark_replies_total", m.replies);
  Type(out, "quillmark_host_response_seconds", "histogram",
       "From a reply sent to a host to that host's next command string for the same terminal.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < Metrics::kResponseBuckets.size(); ++i) {
    cumulative += m.responseCounts[i];
    Line(out, "quillmark_host_response_seconds_bucket{le=\"" + Bound(Metrics::kResponseBuckets[i]) + "\"}",
         cumulative);
  }
  Line(out, "quillmark_host_response_seconds_bucket{le=\"+Inf\"}", m.responseCount);
  out.append("quillmark_host_response_seconds_sum ").append(SecondsText(m.responseSum)).append("\n");
  Line(out, "quillmark_host_response_seconds_count", m.responseCount);
  Type(out, "quillmark_bytes_total", "counter", "Bytes by direction.");
  Line(out, "quillmark_bytes_total{direction=\"to_terminals\"}", m.bytesToTerminals);
  Line(out, "quillmark_bytes_total{direction=\"from_terminals\"}", m.bytesFromTerminals);
  Line(out, "quillmark_bytes_total{direction=\"to_hosts\"}", m.bytesToHosts);
  Line(out, "quillmark_bytes_total{direction=\"from_hosts\"}", m.bytesFromHosts);
  Type(out, "quillmark_trace_lines_dropped_total", "counter", "Trace lines lost.");
  Line(out, "quillmark_trace_lines_dropped_total", server.TraceLinesDropped());
  Type(out, "quillmark_console_screens", "gauge", "Terminal screens the console keeps for watchers.");
  Line(out, "quillmark_console_screens", watchedScreens);
  const bool standby = replication.role == ReplicationState::Role::Standby;
  Type(out, "quillmark_role", "gauge", "1 for this server's role in the pair.");
  Line(out, "quillmark_role{role=\"active\"}", standby ? 0 : 1);
  Line(out, "quillmark_role{role=\"standby\"}", standby ? 1 : 0);
  Type(out, "quillmark_replication_connected", "gauge", "1 while the replication link to the pair's other server is up.");
  Line(out, "quillmark_replication_connected", replication.connected ? 1 : 0);
  Type(out, "quillmark_replication_lag_seconds", "gauge",
       "How far the standby's copy is behind the active's; NaN while unknown.");
  out.append("quillmark_replication_lag_seconds ")
      .append(replication.lagSeconds ? SecondsText(*replication.lagSeconds) : std::string("NaN"))
      .append("\n");
  Type(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  Line(out, "process_resident_memory_bytes", ResidentBytes());
  Type(out, "process_open_fds", "gauge", "Open file descriptors.");
  Line(out, "process_open_fds", OpenDescriptors());
  Type(out, "process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.");
  out.append("process_start_time_seconds ").append(MillisecondsAsSeconds(ProcessStartMilliseconds())).append("\n");
  return out;
}

}  // namespace quillmark
