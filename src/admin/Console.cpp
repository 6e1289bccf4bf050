#include "admin/Console.h"

#include <boost/beast/version.hpp>
#include <charconv>

#include "admin/ConsoleApi.h"
#include "admin/ConsolePage.h"
#include "common/Error.h"
#include "common/EventLoop.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"
#include "net/Telnet.h"
#include "net/Terminals.h"

namespace quillmark {

namespace {

constexpr auto kSweepPeriod = std::chrono::seconds(5);
// The lists go to a page showing them every second; to one showing a
// terminal seldom, as a list of thousands costs more than a screen.
constexpr auto kListsPeriod = std::chrono::seconds(1);
constexpr auto kListsPeriodBesideAScreen = std::chrono::seconds(5);

// The base of the plain answers here; 11 is how Beast writes HTTP/1.1. The headers common to all
// answers are not set here but at the end of Answer.
HttpResponse Text(http::status status, std::string body, std::string_view type = "text/plain; charset=utf-8") {
  HttpResponse response(status, 11);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  return response;
}

HttpResponse Json(std::string body) { return Text(http::status::ok, std::move(body), "application/json"); }

HttpResponse NoContent() { return HttpResponse(http::status::no_content, 11); }

// A session number: decimal digits of a positive 32-bit value, written one
// way only (no leading zeros).
bool SessionNumber(std::string_view text, int32_t& id) {
  // Ten digits are enough for 2147483647, and the test of the first character refuses both "0" and
  // "007". The parse must also end at the end of the text, so "12a" fails although 12 was read.
  // `id` may have been written by then, so a caller must not use it after false.
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() && id > 0;
}

// The view points into the request and lives no longer than it. A missing header and an empty one
// look the same, and of several headers with one name the first is returned.
std::string_view Header(const HttpRequest& request, std::string_view name) {
  auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view Header(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// Characters of UTF-8 text: every byte but the continuation bytes.
size_t Characters(std::string_view text) {
  size_t n = 0;
  // A continuation byte has the top bits 10. "é" is the bytes C3 A9: C3 counts, A9 masked with C0
  // gives 80 and does not, so the result is 1.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// An answer after which the connection is closed.
HttpResponse Closing(http::status status, std::string body) {
  HttpResponse response = Text(status, std::move(body));
  response.keep_alive(false);
  return response;
}

HttpResponse TooManyWrongTokens() {
  HttpResponse response = Closing(http::status::too_many_requests, "too many wrong tokens: try again later\n");
  response.set(http::field::retry_after, std::to_string(TokenFailures::kLockout.count()));
  return response;
}

}  // namespace

bool IsLoopback(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  if (parsed.is_v6()) return parsed.to_v6().is_loopback();
  return (parsed.to_v4().to_uint() >> 24) == 127;
}

Console::Console()
    : acceptor_(EventLoop()),
      sweep_(EventLoop()),
      acceptRetry_(EventLoop()),
      refusedReport_(EventLoop()),
      streamTimer_(EventLoop()) {}

Console::~Console() { Terminate(); }

void Console::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Server& server) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Console");
  error_ = trace_.ErrorObject();
  server_ = &server;
}

// All checks and the opening run inside the trap, so a throw ends the attempt and is reported; the
// caller learns the outcome from Listening(). The settings are checked before the socket is
// touched, and the helpers are created only once there is a listener.
void Console::Listen(int handedOver) {
  Trap(error_, "Listen", Code::Own, Pass::Off, [&] {
    const Config& config = server_->Config();
    if (config.AdminPort == 0 && handedOver < 0) return;
    const std::string& address = config.AdminAddress;
    // Must come before the cast to unsigned short below, which would turn 65537 into port 1.
    if (config.AdminPort < 0 || config.AdminPort > 65535)
      throw Error(ErrorNumber::InvalidArgument, "The console is not opened: AdminPort " +
                                                    std::to_string(config.AdminPort) + " is not a TCP port");
    if (!IsLoopback(address) && config.AdminToken.empty())
      throw Error(ErrorNumber::InvalidArgument, "The console is not opened: AdminAddress " + address +
                                                    " is not a loopback address and no AdminToken is set");
    if (!config.AdminToken.empty() && Characters(config.AdminToken) < kMinTokenLength)
      throw Error(ErrorNumber::InvalidArgument, "The console is not opened: AdminToken is shorter than " +
                                                    std::to_string(kMinTokenLength) + " characters");
    trace_.WriteTrace(1, "Listen", "Console listening on ", address, " Port ", config.AdminPort);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address),
                                           static_cast<unsigned short>(config.AdminPort));
    try {
      if (handedOver >= 0) {
        // The descriptor handed over is already bound and listening, so it is only adopted. It
        // must be of the same protocol as the configured address.
        acceptor_.assign(endpoint.protocol(), handedOver);
      } else {
        acceptor_.open(endpoint.protocol());
        // Has to be set before the bind; it lets a restarted process take the port while old
        // connections from it are still winding down.
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
      }
    } catch (const boost::system::system_error& e) {
      boost::system::error_code ignored;
      // Leaves the acceptor closed after a half-done opening, so that Listening() is false and
      // ListenerDescriptor() gives -1.
      acceptor_.close(ignored);
      // The reason in words, without the library's own location.
      throw Error(ErrorNumber::Socket, "The console cannot listen on " + address + ":" +
                                           std::to_string(config.AdminPort) + ": " + e.code().message());
    }
    // Answer and Route dereference `access_`, `screens_` and `sessions_` without a test, so all
    // three must exist before the first request can arrive.
    access_.emplace(address, config.AdminPort, config.AdminToken);
    control_ = config.AdminControl;
    screens_ = std::make_unique<LiveScreens>(*server_);
    sessions_ = std::make_unique<SessionList>(*server_);
    if (handedOver >= 0) {
      std::weak_ptr<bool> alive = alive_;
      asio::post(EventLoop(), [this, alive] {
        // Terminate may run between the post and this turn of the loop, hence both tests: the
        // first for the console itself, the second for the listener.
        if (!alive.expired() && acceptor_.is_open()) AcceptNext();
      });
    } else {
      AcceptNext();
    }
    SweepLater();
  });
}

void Console::Terminate() {
  Ignore([&] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    sweep_.cancel();
    streamTimer_.cancel();
    streamTimerArmed_ = false;
    refusedReport_.cancel();
    refusedReportArmed_ = false;
  });
  Ignore([&] {
    for (Stream& stream : streams_) stream.connection->Close();
    streams_.clear();
  });
  Ignore([&] {
    for (auto& weak : connections_)
      if (auto connection = weak.lock()) connection->Close();
    connections_.clear();
  });
  // The taps go while the connections they sit on still exist.
  Ignore([&] { screens_.reset(); });
  Ignore([&] { sessions_.reset(); });
  listsAsked_ = false;
  alive_ = std::make_shared<bool>(true);
}

void Console::AcceptNext() {
  std::weak_ptr<bool> alive = alive_;
  acceptor_.async_accept([this, alive](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    // The order matters: when `alive` has expired the console may be destroyed, and reading
    // `acceptor_` would touch freed memory.
    if (alive.expired() || !acceptor_.is_open()) return;
    if (!ec) {
      Accepted(std::move(socket));
      return AcceptNext();
    }
    // Out of descriptors, or a passing failure: trying again at once would
    // only spin.
    acceptRetry_.expires_after(kAcceptRetry);
    acceptRetry_.async_wait([this, alive](const boost::system::error_code& e) {
      if (!e && !alive.expired() && acceptor_.is_open()) AcceptNext();
    });
  });
}

void Console::Accepted(asio::ip::tcp::socket socket) {
  // Drops connections that are gone or closed, so they do not count against their address. The
  // count below relies on this: it locks each remaining weak pointer without testing the result.
  std::erase_if(connections_, [](const std::weak_ptr<HttpConnection>& c) {
    auto connection = c.lock();
    return !connection || connection->Closed();
  });
  boost::system::error_code ignored;
  // One client cannot take the places of all others; the whole limit is
  // applied to requests, as a silent connection is dropped soon anyway.
  const auto remote = socket.remote_endpoint(ignored);
  const std::string client = AddressName(remote.address());
  // Read at once, because later calls reuse the same error code. A client that has already gone
  // has no remote address and is turned away below.
  const bool known = !ignored;
  size_t fromThere = 0;
  for (const auto& weak : connections_)
    if (weak.lock()->RemoteAddress() == client) ++fromThere;
  // With eight open connections from one address, the ninth is closed here without an HTTP answer.
  if (!known || fromThere >= kMaxConnectionsPerAddress) {
    socket.close(ignored);
    return;
  }
  // Sends small writes such as screen events at once instead of holding them back to be joined
  // with later ones.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  std::weak_ptr<bool> alive = alive_;
  auto connection = std::make_shared<HttpConnection>(
      std::move(socket), [this, alive](const HttpRequest& request, HttpConnection& connection) {
        if (alive.expired()) return Text(http::status::service_unavailable, "closing\n");
        return Answer(request, connection);
      });
  // Only a weak pointer is kept, so this list does not prolong a connection's life. It is entered
  // before Start, so Refusal and Terminate can find it from its first request on.
  connections_.push_back(connection);
  connection->Start();
}

void Console::SweepLater() {
  std::weak_ptr<bool> alive = alive_;
  sweep_.expires_after(kSweepPeriod);
  sweep_.async_wait([this, alive](const boost::system::error_code& ec) {
    // The chain ends when the timer is cancelled or the screens are gone; otherwise each sweep
    // arms the next.
    if (ec || alive.expired() || !screens_) return;
    screens_->Sweep(std::chrono::steady_clock::now());
    SweepLater();
  });
}

HttpResponse Console::Answer(const HttpRequest& request, HttpConnection& connection) {
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  Access::Request asked;
  asked.local = connection.LocalAddress();
  asked.host = Header(request, http::field::host);
  asked.authorization = Header(request, http::field::authorization);
  asked.cookie = Header(request, http::field::cookie);
  asked.origin = Header(request, http::field::origin);
  asked.marker = Header(request, Access::kMarkerHeader);
  asked.target = target;
  // Only POST acts; any other method is answered without acting.
  asked.changesState = request.method() == http::verb::post;

  // Refused requests close their connections: without the token nobody
  // holds a place.
  HttpResponse response;
  if (auto refusal = Refusal(request, connection)) {
    response = std::move(*refusal);
  } else if (access_->TokenGiven(asked) &&
             tokenFailures_.Held(connection.RemoteAddress(), std::chrono::steady_clock::now())) {
    // While guesses come from many addresses, one that has guessed wrong
    // gets no further guess.
    TokenRefused(connection.RemoteAddress());
    response = TooManyWrongTokens();
  } else {
    switch (access_->Check(asked)) {
      case Access::Verdict::WrongHost:
        response = Closing(http::status::forbidden, "This console answers only under its own address: http://" +
                                                        access_->OwnAddress(connection.LocalAddress()) + "/\n");
        break;
      case Access::Verdict::WrongToken:
        if (TokenFailed(connection.RemoteAddress())) {
          response = TooManyWrongTokens();
          break;
        }
        [[fallthrough]];
      case Access::Verdict::NoToken:
        response = Closing(http::status::unauthorized, "A token is needed\n");
        response.set(http::field::www_authenticate, "Bearer");
        break;
      case Access::Verdict::CrossSite:
        response = Closing(http::status::forbidden, "A request that changes something must come from the console\n");
        break;
      case Access::Verdict::Allowed:
        // A failure is reported, and answered as one.
        response = Text(http::status::internal_server_error, "failed\n");
        Trap(error_, "Answer", Code::Own, Pass::Off, [&] { response = Route(request, path, connection); });
        if (access_->TokenInTarget(target)) response.set(http::field::set_cookie, access_->Cookie());
        break;
    }
  }
  response.set(http::field::server, "quillmark");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Frame-Options", "DENY");
  if (!response.keep_alive()) connection.Dismiss();
  return response;
}

std::optional<HttpResponse> Console::Refusal(const HttpRequest& request, HttpConnection& connection) {
  // Which Host would be checked is not for the request to leave open.
  if (request.count(http::field::host) > 1) return Closing(http::status::bad_request, "two Host headers\n");
  if (tokenFailures_.LockedOut(connection.RemoteAddress(), std::chrono::steady_clock::now()))
    return TooManyWrongTokens();
  if (connection.Admitted()) return std::nullopt;
  size_t admitted = 0;
  for (const auto& weak : connections_) {
    const auto other = weak.lock();
    if (other && !other->Closed() && other->Admitted()) ++admitted;
  }
  if (admitted >= kMaxConnections) return Closing(http::status::too_many_requests, "too many connections\n");
  connection.Admit();
  return std::nullopt;
}

bool Console::TokenFailed(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  // Counted as refused first, so that a first refusal's line counts the
  // failures before it and not this one twice.
  const bool limited = tokenFailures_.LimitedInAll(now);
  if (limited) TokenRefused(address);
  if (tokenFailures_.Failed(address, now))
    trace_.WriteTrace(1, "Answer", TokenFailures::kMaxFailures, " wrong tokens from ", address,
                      " within a minute: its requests are answered 429 for a minute");
  return limited;
}

void Console::TokenRefused(const std::string& address) {
  tokenFailures_.Refused(address, std::chrono::steady_clock::now());
  ReportRefusedTokens();
}

// One line at once when the refusals begin, then one a minute while they go on.
void Console::ReportRefusedTokens() {
  if (auto line = tokenFailures_.Report(std::chrono::steady_clock::now())) trace_.WriteTrace(1, "Answer", *line);
  const auto next = tokenFailures_.NextReport();
  if (!next || refusedReportArmed_) return;
  refusedReportArmed_ = true;
  std::weak_ptr<bool> alive = alive_;
  refusedReport_.expires_at(*next);
  refusedReport_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;
    refusedReportArmed_ = false;
    ReportRefusedTokens();
  });
}

HttpResponse Console::Route(const HttpRequest& request, std::string_view path, HttpConnection& connection) {
  // HEAD is answered as GET; the connection leaves the body out.
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  const bool known = get || request.method() == http::verb::post;
  if (!known) return Text(http::status::method_not_allowed, "method not allowed\n");
  constexpr std::string_view kSessions = "/api/sessions/";
  if (path.substr(0, kSessions.size()) == kSessions)
    return SessionRequest(request, path.substr(kSessions.size()), connection);
  if (!get) return Text(http::status::method_not_allowed, "method not allowed\n");
  if (path == "/") {
    // A standby's page offers no control: its sessions follow the active's.
    HttpResponse page = Text(http::status::ok, ConsolePage(control_ && !readOnly_), "text/html; charset=utf-8");
    page.set("Content-Security-Policy",
             "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
             "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    return page;
  }
  if (path == "/healthz") {
    try {
      server_->Base();  // there is none when the listeners did not open
    } catch (const std::exception&) {
      return Text(http::status::service_unavailable, "the listeners are not open\n");
    }
    return Text(http::status::ok, "ok");
  }
  if (path == "/metrics")
    return Text(http::status::ok, MetricsText(*server_, screens_->Count(), Replication()),
                "text/plain; version=0.0.4; charset=utf-8");
  if (path == "/api/sessions") {
    server_->Base();  // fails, and is answered so, when the listeners did not open
    // Built over several turns of the loop; the answer, holding the
    // connection, waits for it.
    connection.Defer();
    sessions_->Ask([waiting = connection.shared_from_this()](const std::shared_ptr<const std::string>& list) {
      waiting->Respond(*list);
    });
    return Json(std::string());
  }
  if (path == "/api/events") {
    const std::string_view target(request.target().data(), request.target().size());
    if (request.method() == http::verb::head) return Text(http::status::ok, "", "text/event-stream");
    return Events(target, connection);
  }
  if (path == "/api/hosts") return Json(HostsJson(*server_));
  if (path == "/api/replication") return Json(ReplicationJson(Replication()));
  return Text(http::status::not_found, "not found\n");
}

// "N/screen", "N/end" or "N/keys".
HttpResponse Console::SessionRequest(const HttpRequest& request, std::string_view rest, HttpConnection& connection) {
  const size_t slash = rest.find('/');
  int32_t id = 0;
  if (slash == rest.npos || !SessionNumber(rest.substr(0, slash), id))
    return Text(http::status::not_found, "not found\n");
  const std::string_view what = rest.substr(slash + 1);
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  const bool post = request.method() == http::verb::post;
  if (what == "screen") {
    if (!get) return Text(http::status::method_not_allowed, "method not allowed\n");
    const ScreenGrid* screen = screens_->Watch(id);
    if (!screen) return Text(http::status::not_found, "no session " + std::to_string(id) + "\n");
    return Json(ScreenJson(*screen));
  }
  if (what != "end" && what != "keys") return Text(http::status::not_found, "not found\n");
  if (!post) return Text(http::status::method_not_allowed, "method not allowed\n");
  if (!control_) return Text(http::status::forbidden, "AdminControl is off\n");
  if (readOnly_) return Text(http::status::forbidden, "This server is a standby: its console only shows\n");
  if (!server_->Base().Terminals().Exists(id)) return Text(http::status::not_found, "no session " + std::to_string(id) + "\n");
  return what == "end" ? End(id, connection.RemoteAddress()) : Keys(id, request.body(), connection.RemoteAddress());
}

// "/api/events" or "/api/events?screen=N": server-sent events "lists"
// (sessions and hosts) and "screen" (terminal N's, whenever it changes), or
// "gone" when there is no session N.
HttpResponse Console::Events(std::string_view target, HttpConnection& connection) {
  int32_t id = 0;
  const std::string screen = QueryValue(target, "screen");
  if (!screen.empty() && !SessionNumber(screen, id)) return Text(http::status::not_found, "not found\n");
  size_t inAll = 0;
  size_t fromThere = 0;
  for (const Stream& stream : streams_) {
    if (stream.connection->Closed()) continue;
    ++inAll;
    if (stream.connection->RemoteAddress() == connection.RemoteAddress()) ++fromThere;
  }
  if (fromThere >= kMaxStreamsPerAddress) return Closing(http::status::too_many_requests, "too many event streams\n");
  if (inAll >= kMaxStreams) return Closing(http::status::too_many_requests, "too many event streams in all\n");
  connection.StreamEvents();
  streams_.push_back(Stream{connection.shared_from_this(), id});
  // The first events follow the header at once.
  std::weak_ptr<bool> alive = alive_;
  asio::post(EventLoop(), [this, alive] {
    if (!alive.expired()) StreamTick();
  });
  HttpResponse response(http::status::ok, 11);
  response.set(http::field::content_type, "text/event-stream");
  return response;
}

void Console::StreamLater() {
  // Each new stream posts its own tick, and every tick ends here; the flag keeps them to one
  // pending wait. With no streams the timer rests until Events posts a tick again.
  if (streamTimerArmed_ || streams_.empty()) return;
  streamTimerArmed_ = true;
  std::weak_ptr<bool> alive = alive_;
  streamTimer_.expires_after(kStreamTick);
  streamTimer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;
    streamTimerArmed_ = false;
    StreamTick();
  });
}

void Console::StreamTick() {
  std::erase_if(streams_, [](const Stream& s) { return s.connection->Closed(); });
  const auto now = std::chrono::steady_clock::now();
  bool listsDue = false;
  for (Stream& stream : streams_) {
    if (stream.screen != 0) {
      const ScreenGrid* grid = screens_->Watch(stream.screen);
      // "gone" is pushed once, not at every tick. If the session comes back, its screen is pushed
      // and the flag cleared, so a second end is announced again.
      if (!grid && !stream.gone) {
        stream.connection->Push("gone", "{}");
        stream.gone = true;
      } else if (grid && (grid != stream.sent || grid->Generation() != stream.sentGeneration)) {
        // Pushed when the generation moved, say from 41 to 42, or when the grid is another object,
        // whose generation could happen to be equal. An unchanged screen sends nothing.
        stream.connection->Push("screen", ScreenJson(*grid));
        stream.gone = false;
      }
      // Kept for comparison only and never dereferenced, so it does no harm if the grid has been
      // freed since.
      stream.sent = grid;
      stream.sentGeneration = grid ? grid->Generation() : 0;
    }
    const auto period = stream.screen != 0 ? kListsPeriodBesideAScreen : kListsPeriod;
    if (now - stream.listsSent >= period) listsDue = true;
  }
  // A stream stays due until PushLists has served it, so ticks during a long build find it due
  // again; the flag keeps them from asking twice.
  if (listsDue && !listsAsked_) {
    listsAsked_ = true;
    std::weak_ptr<bool> alive = alive_;
    sessions_->Ask([this, alive](const std::shared_ptr<const std::string>& list) {
      if (alive.expired()) return;
      // Cleared before the push: if that throws, the lists remain due and a later tick asks again.
      listsAsked_ = false;
      PushLists(*list);
    });
  }
  StreamLater();
}

// To every stream whose lists are due, the sessions just built.
void Console::PushLists(const std::string& sessions) {
  const auto now = std::chrono::steady_clock::now();
  const std::string lists = "{\"sessions\":" + sessions + ",\"hosts\":" + HostsJson(*server_) +
                            ",\"replication\":" + ReplicationJson(Replication()) + "}";
  for (Stream& stream : streams_) {
    const auto period = stream.screen != 0 ? kListsPeriodBesideAScreen : kListsPeriod;
    if (stream.connection->Closed() || now - stream.listsSent < period) continue;
    stream.connection->Push("lists", lists);
    stream.listsSent = now;
  }
}

ReplicationState Console::Replication() const {
  ReplicationState state;
  Ignore([&] {
    if (replication_) state = replication_();
  });
  return state;
}

HttpResponse Console::End(int32_t id, const std::string& from) {
  trace_.WriteTrace(1, "End", "The console ends the session of TerminalID ", id, " for the operator at ", from);
  server_->Sessions().End(id);
  return NoContent();
}

HttpResponse Console::Keys(int32_t id, const std::string& bytes, const std::string& from) {
  Telnet* connection = server_->Sessions().Connection(id);
  if (!connection) return Text(http::status::conflict, "terminal " + std::to_string(id) + " is offline\n");
  trace_.WriteTrace(2, "Keys", "The console types ", bytes.size(), " bytes at TerminalID ", id, " for the operator at ",
                    from);
  connection->Typed(bytes);
  return NoContent();
}

}  // namespace quillmark
