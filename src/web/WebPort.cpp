/*
 * Serves the web terminal: it accepts connections, answers plain requests with the page and turns
 * a WebSocket into a terminal link for Sessions. A connection is counted by Accept, read as HTTP
 * by WebLink, checked by Refusal, upgraded, and admitted once its first message shows the token of
 * an enrolled device; from then on key messages go to the session and its output goes back through
 * a queue. The links share one Shared object, which holds the devices, the counts and the TLS
 * context. Whichever way a link ends, it passes through End, which gives back its place in the
 * counts.
 */
#include "web/WebPort.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <deque>
#include <optional>
#include <type_traits>

#include "admin/Console.h"
#include "admin/HttpConnection.h"
#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Sessions.h"
#include "net/WebScreen.h"
#include "web/WebPage.h"

namespace quillmark {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Plain = beast::tcp_stream;
using Secure = beast::ssl_stream<beast::tcp_stream>;

// How long a connection may idle between requests, and how long the writing of an answer may take.
constexpr std::chrono::seconds kIdle{30};
// A page that has gone silent (a phone off the network) is found out by
// the pings within this long.
constexpr std::chrono::seconds kSilent{60};

// The view points into the request and lasts no longer than it; a missing field gives an empty
// view.
std::string_view Header(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// The length is not set here: Requested calls prepare_payload once the version and keep-alive are
// known.
HttpResponse Answer(http::status status, std::string body, std::string_view type = "text/plain; charset=utf-8") {
  HttpResponse response(status, 11);
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  return response;
}

// The bytes of a key message: each character one byte (Latin-1); a
// character beyond it stands for no byte and is passed over.
std::string Latin1(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      // A two-byte character gives five bits and six: C3 A9 becomes 3 << 6 | 0x29 = 0xE9, one
      // byte.
      const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (code <= 0xFF) out += static_cast<char>(code);
      i += 2;
    } else {
      // The lead byte tells how many bytes to pass over; a stray byte counts as one, so the loop
      // always moves on.
      i += (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    }
  }
  return out;
}

// What the port gives every link: the end of all of them at once.
class WebLinkBase : public ScreenLink {
 public:
  virtual void End() = 0;
};

}  // namespace

// Held by the port and by each link through shared_ptr, so a handler that runs after Terminate
// still finds it. The config and sessions are plain references and must outlive the last link.
struct WebPort::Shared {
  ObjectTrace trace;
  ErrorObject error;
  const Config& config;
  Sessions& sessions;
  WebDevices devices;
  TokenFailures failures;
  Access access;
  std::unique_ptr<asio::ssl::context> tls;
  // Weak, so that the table keeps no link alive; a link lives through the handlers of its pending
  // operations. End takes it out.
  std::unordered_map<void*, std::weak_ptr<WebLinkBase>> links;
  // Open connections by client address, and in all.
  std::unordered_map<std::string, size_t> open;
  size_t openInAll = 0;
  size_t refused = 0;
  std::chrono::steady_clock::time_point refusedReported{};
  bool everReported = false;

  Shared(const ObjectTrace& t, const Config& c, Sessions& s)
      : trace(t), error(t.ErrorObject()), config(c), sessions(s), devices(c.WebDevices), access("", c.WebPort, "") {}

  std::string_view Scheme() const { return tls ? "https" : "http"; }

  // A new connection from `address`: counted while it is open, unless it
  // is closed at once.
  enum class Place { Within, Over, Closed };
  // The limits are soft first. With N allowed per address, connections N + 1 to 2N are Over:
  // counted, and answered with a refusal. From 2N + 1 on they are Closed without being counted.
  // The total has the same margin of N above its own limit, and the larger excess decides.
  Place Enter(const std::string& address) {
    size_t& fromThere = open[address];
    const size_t over = std::max(fromThere + 1 > WebPort::kMaxConnectionsPerAddress
                                     ? fromThere + 1 - WebPort::kMaxConnectionsPerAddress : 0,
                                 openInAll + 1 > WebPort::kMaxConnections ? openInAll + 1 - WebPort::kMaxConnections : 0);
    if (over > WebPort::kMaxConnectionsPerAddress) {
      // The lookup above made an entry for an address not yet known; it is removed so that closed
      // connections leave none behind.
      if (fromThere == 0) open.erase(address);
      Refused(address);
      return Place::Closed;
    }
    ++fromThere;
    ++openInAll;
    if (!over) return Place::Within;
    Refused(address);
    return Place::Over;
  }
  // Must run once for each connection Enter counted, or the unsigned counts go wrong; WebLink's
  // counted_ sees to that.
  void Leave(const std::string& address) {
    --openInAll;
    auto it = open.find(address);
    if (it != open.end() && --it->second == 0) open.erase(it);
  }
  void Refused(const std::string& address) {
    ++refused;
    const auto now = std::chrono::steady_clock::now();
    // Within the interval refusals are only added up, and the next report gives their sum. The
    // flag is needed because the clock's zero may lie less than one interval back.
    if (everReported && now - refusedReported < WebPort::kRefusedReport) return;
    trace.WriteTrace(1, "WebAccept", "Web terminal connections beyond ", WebPort::kMaxConnectionsPerAddress,
                     " from one address or ", WebPort::kMaxConnections, " in all: ", refused,
                     " refused, the last from ", address, ".");
    refused = 0;
    refusedReported = now;
    everReported = true;
  }

  // Refusals that come before any page or socket is served.
  std::optional<HttpResponse> Refusal(const HttpRequest& request, const std::string& local, const std::string& remote,
                                      bool upgrade, bool over) {
    if (over) {
      HttpResponse response = Answer(http::status::too_many_requests, "Too many connections from this address.\n");
      response.set(http::field::retry_after, "1");
      return response;
    }
    // Without TLS the token and the keys would cross the network in clear.
    if (!tls && !IsLoopback(remote))
      return Answer(http::status::forbidden,
                    "This port serves plain HTTP to this machine only. For devices on the network, set "
                    "WebCertificate and WebKey (or TlsCertificate and TlsKey) and restart.\n");
    // The checks below guard the WebSocket alone; the page itself holds nothing of a session and
    // is served without them.
    if (!upgrade) return std::nullopt;
    if (failures.LockedOut(remote, TokenFailures::Clock::now()))
      return Answer(http::status::too_many_requests, "Too many wrong tokens from this address: wait a minute.\n");
    Access::Request check;
    check.local = local;
    check.host = Header(request, http::field::host);
    if (access.Check(check) == Access::Verdict::WrongHost)
      return Answer(http::status::forbidden, "This address is not the web terminal's own.\n");
    const std::string_view origin = Header(request, http::field::origin);
    // Browsers name the page's origin when they open a WebSocket, so another site's page is
    // refused here. A client that sends no Origin passes on to the token check.
    if (!origin.empty() && origin != std::string(Scheme()) + "://" + access.OwnAddress(local))
      return Answer(http::status::forbidden, "A page of another site cannot open a terminal.\n");
    return std::nullopt;
  }

  HttpResponse Page(const HttpRequest& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return Answer(http::status::method_not_allowed, "GET only\n");
    std::string_view target(request.target().data(), request.target().size());
    // The query is cut off, so "/t/?x=1" is served as "/t/".
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/" || path == "/t") {
      HttpResponse response = Answer(http::status::found, "");
      response.set(http::field::location, "/t/");
      return response;
    }
    if (path == "/t/") return Answer(http::status::ok, std::string(WebPageHtml()), "text/html; charset=utf-8");
    if (path == "/t/app.js")
      return Answer(http::status::ok, std::string(WebPageScript()), "text/javascript; charset=utf-8");
    if (path == "/t/app.css") return Answer(http::status::ok, std::string(WebPageStyle()), "text/css; charset=utf-8");
    if (path == "/t/ws") return Answer(http::status::bad_request, "WebSocket only\n");
    return Answer(http::status::not_found, "not found\n");
  }

  // The token a page showed: an enrolled device's link enters the sessions.
  template <class Link>
  void Admit(const std::shared_ptr<Link>& link, const std::string& token) {
    const std::string& address = link->RemoteAddress();
    const WebDevices::Entry* device = nullptr;
    std::string hash;
    Trap(error, "WebToken", Code::Own, Pass::Off, [&] {
      // Read again before the search, so a device enrolled a moment ago is found. The device is
      // set by the last statement alone: if the file cannot be read it stays null and the link is
      // not admitted.
      devices.Refresh([&](const std::string& why) { trace.WriteTrace(1, "WebToken", "Warning: ", why); });
      if (token.empty()) return;
      hash = Sha256Hex(token);
      device = devices.Find(hash);
    });
    if (!device) {
      if (failures.Failed(address, TokenFailures::Clock::now()))
        trace.WriteTrace(1, "WebToken", "Address ", address,
                         " gave too many wrong web terminal tokens: refused for a minute.");
      trace.WriteTrace(1, "WebToken", "Terminal link refused: web from ", address, ": not enrolled");
      return link->Reject(WebPort::kNotEnrolled, "{\"error\":\"not enrolled\"}");
    }
    // A device without a name is shown by the first eight digits of its token's hash, never by the
    // token.
    const std::string name = device->name.empty() ? hash.substr(0, 8) : device->name;
    trace.WriteTrace(1, "WebToken", "Terminal link: web from ", address, ", device ", name);
    // Must come before NewLink: until then Connected is false, and a session that sent its first
    // screen would get an exception.
    link->Admitted();
    sessions.NewLink(link, {Transport::Web, name, device->firstId, device->lastId});
  }
};

namespace {

// One connection, from the handshake to its end, over a plain or a TLS stream. Each pending
// operation holds a shared_ptr to the link, so its handlers can use the members but must look at
// ended_ first.
template <class Next>
class WebLink final : public WebLinkBase, public std::enable_shared_from_this<WebLink<Next>> {
 public:
  WebLink(Next next, std::shared_ptr<WebPort::Shared> port, std::string local, std::string remote, bool over)
      : port_(std::move(port)), local_(std::move(local)), remote_(std::move(remote)), tokenTimer_(EventLoop()),
        over_(over) {
    stream_.emplace(std::move(next));
  }
  ~WebLink() override { Leave(); }

  void Start() {
    // This limit covers the TLS handshake and the first request together, as ReadRequest sets a
    // new one only after a request has been served.
    beast::get_lowest_layer(*stream_).expires_after(WebPort::kHandshakeLimit);
    if constexpr (std::is_same_v<Next, Secure>) {
      stream_->async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (self->ended_) return;
        if (ec) return self->End();
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void Send(std::string_view data) override {
    if (!Connected()) throw Error(ErrorNumber::Socket, "the web terminal's link is closed");
    Queue(data);
  }
  void Close() override {
    // Cleared first, so the session that closes the link hears nothing more from it. With a
    // WebSocket, Write sends what is queued before the closing handshake; without one there is
    // nothing to send.
    events_ = false;
    if (ended_) return;
    closing_ = true;
    if (!ws_) return End();
    Write();
  }
  void CloseWhenSent(std::function<void()> left) override {
    left_ = std::move(left);
    Close();
  }
  const std::string& RemoteAddress() const override { return remote_; }
  // Holds the keys only while OnReceive runs; Take clears them right after.
  std::string_view Read() override { return keys_; }
  bool Connected() const override { return admitted_ && !closing_ && !ended_; }
  quillmark::Transport Kind() const override { return quillmark::Transport::Web; }
  void Refuse(std::string_view text) override {
    std::string message = "{\"error\":\"no access\",\"text\":";
    AppendJsonText(message, text);
    message += '}';
    Reject(WebPort::kNoAccess, message);
  }

  void Reject(uint16_t code, std::string_view message) {
    if (ended_ || closing_) return;
    Queue(message);
    // Set before Close, since CloseSocket sends this code to the page.
    closeCode_ = code;
    Close();
  }
  void Admitted() {
    admitted_ = true;
    tokenTimer_.cancel();
  }

  void End() override {
    events_ = false;
    if (ended_) return;
    // Set before the socket is closed, so the handlers that the closing wakes return at once, and
    // a second End does nothing.
    ended_ = true;
    tokenTimer_.cancel();
    beast::error_code ignored;
    auto& socket = ws_ ? beast::get_lowest_layer(*ws_).socket() : beast::get_lowest_layer(*stream_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    port_->links.erase(this);
    Leave();
  }

 private:
  void Leave() {
    if (counted_) port_->Leave(remote_);
    counted_ = false;
  }

  void ReadRequest() {
    // A parser serves one message, so each request gets a new one; the buffer stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(WebPort::kMaxMessage);
    if (served_) beast::get_lowest_layer(*stream_).expires_after(kIdle);
    http::async_read(*stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->Requested(ec);
    });
  }

  void Requested(beast::error_code ec) {
    if (ended_) return;
    if (ec) return End();
    served_ = true;
    const HttpRequest& request = parser_->get();
    const bool upgrade = websocket::is_upgrade(request);
    std::optional<HttpResponse> refusal = port_->Refusal(request, local_, remote_, upgrade, over_);
    std::string_view target(request.target().data(), request.target().size());
    if (!refusal && upgrade && target.substr(0, target.find('?')) == "/t/ws") return Upgrade();
    // Kept in a member because the asynchronous write needs the response until it is done.
    response_ = refusal ? std::move(*refusal) : port_->Page(request);
    response_.version(request.version());
    // Follows the version, on which the form of the Connection field depends. A refused client is
    // not kept.
    response_.keep_alive(request.keep_alive() && !refusal);
    response_.prepare_payload();
    // Cleared after prepare_payload, so an answer to HEAD still gives the length the body would
    // have.
    if (request.method() == http::verb::head) response_.body().clear();
    const bool keepAlive = response_.keep_alive();
    beast::get_lowest_layer(*stream_).expires_after(kIdle);
    http::async_write(*stream_, response_, [self = this->shared_from_this(), keepAlive](beast::error_code e, size_t) {
      if (self->ended_) return;
      if (e || !keepAlive) return self->End();
      self->ReadRequest();
    });
  }

  void Upgrade() {
    // The stream's own timer must be off before the WebSocket's timeouts take over, or the two
    // would conflict.
    beast::get_lowest_layer(*stream_).expires_never();
    ws_.emplace(std::move(*stream_));
    stream_.reset();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = WebPort::kHandshakeLimit;
    timeout.idle_timeout = kSilent;
    timeout.keep_alive_pings = true;
    ws_->set_option(timeout);
    ws_->read_message_max(WebPort::kMaxMessage);
    // The parser holds the request that the handshake answers, so it is released in the handler
    // and not before.
    ws_->async_accept(parser_->get(), [self = this->shared_from_this()](beast::error_code ec) {
      if (self->ended_) return;
      self->parser_.reset();
      if (ec) return self->End();
      self->tokenTimer_.expires_after(WebPort::kHandshakeLimit);
      // The timer holds the link weakly, so waiting for a token does not keep a finished link
      // alive.
      self->tokenTimer_.async_wait([weak = self->weak_from_this()](beast::error_code e) {
        auto link = weak.lock();
        if (!e && link && !link->admitted_ && !link->ended_) link->End();
      });
      self->ReadMessage();
    });
  }

  void ReadMessage() {
    ws_->async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) { self->Message(ec); });
  }

  void Message(beast::error_code ec) {
    if (ended_) return;
    if (ec) return PeerGone();
    // The message is read where it lies; a small one is parsed without
    // taking memory from the heap.
    const auto data = in_.cdata();
    // A closing link still reads, so that the page's close frame is received, but what else
    // arrives is dropped. Take's view lies in the buffer, so the buffer is emptied after it.
    if (!closing_) Take(std::string_view(static_cast<const char*>(data.data()), data.size()));
    in_.consume(in_.size());
    if (!ended_) ReadMessage();
  }

  void Take(std::string_view text) {
    unsigned char room[2 * WebPort::kMaxMessage];
    boost::json::monotonic_resource memory(room, sizeof room);
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(text, ec, &memory);
    const boost::json::object* message = ec ? nullptr : parsed.if_object();
    // Whatever comes first is taken as the token message. Broken JSON or a missing token gives an
    // empty token, which Admit rejects.
    if (!asked_) {
      asked_ = true;
      const boost::json::value* token = message ? message->if_contains("token") : nullptr;
      const boost::json::string* given = token ? token->if_string() : nullptr;
      port_->Admit(this->shared_from_this(), given ? std::string(given->data(), given->size()) : std::string());
      return;
    }
    if (!admitted_ || !message) return;
    if (const boost::json::value* keys = message->if_contains("keys"); keys && keys->is_string()) {
      if (TooFast()) {
        port_->trace.WriteTrace(1, "WebKeys", "Web terminal link from ", remote_, " sent more than ",
                                WebPort::kMaxKeysPerSecond, " key messages in a second: closed.");
        // The session ends as a dropped connection's does.
        const std::function<void()> dropped = events_ ? OnClose : nullptr;
        Reject(1008, "{\"error\":\"too many keys\"}");
        if (dropped) dropped();
        return;
      }
      const boost::json::string& s = keys->get_string();
      keys_ = Latin1(std::string_view(s.data(), s.size()));
      Counters().bytesFromTerminals += keys_.size();
      if (events_ && OnReceive && !keys_.empty()) OnReceive();
      keys_.clear();
    } else if (const boost::json::value* resend = message->if_contains("resend"); resend && events_ && OnResend) {
      OnResend();
    }
  }

  // A ring of the last kMax times, in which keyNext_ marks the oldest once it is full. If kMax
  // were 3, messages at 0, 0.2, 0.4 and 0.6 s would make the fourth too fast, as the slot it
  // replaces is 0.6 s old. Messages are counted, not characters.
  bool TooFast() {
    const auto now = std::chrono::steady_clock::now();
    const size_t kMax = WebPort::kMaxKeysPerSecond;
    const bool tooFast = keyCount_ >= kMax && now - keyTimes_[keyNext_] < std::chrono::seconds(1);
    keyTimes_[keyNext_] = now;
    keyNext_ = (keyNext_ + 1) % kMax;
    if (keyCount_ < kMax) ++keyCount_;
    return tooFast;
  }

  void Queue(std::string_view message) {
    // The sum includes the message being written. The throw comes before anything is changed, so
    // the queue stays as it was.
    if (unsent_ + message.size() > WebPort::kMaxUnsent)
      throw Error(ErrorNumber::Socket, "the web terminal has left too much unread");
    unsent_ += message.size();
    queue_.emplace_back(message);
    Write();
  }

  void Write() {
    // A WebSocket allows one write at a time, so the handler starts the next. The closing
    // handshake waits for the queue to run empty.
    if (ended_ || writing_ || !ws_) return;
    if (queue_.empty()) {
      if (closing_ && !closeStarted_) CloseSocket();
      return;
    }
    writing_ = true;
    ws_->text(true);
    // The front string must stay in place until the write is done; adding to the back of a deque
    // does not move it.
    ws_->async_write(asio::buffer(queue_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (self->ended_) return;
      if (ec) return self->PeerGone();
      self->unsent_ -= self->queue_.front().size();
      self->queue_.pop_front();
      self->Write();
    });
  }

  void CloseSocket() {
    closeStarted_ = true;
    ws_->async_close(websocket::close_reason(closeCode_), [self = this->shared_from_this()](beast::error_code ec) {
      const bool left = !ec;
      self->End();
      // Called only when the closing handshake succeeded, so a dropped page does not count as
      // having received everything. The exchange lets go of the callback and what it holds.
      if (left && self->left_) std::exchange(self->left_, nullptr)();
    });
  }

  // The page closed, failed, or sent what it may not: the link ends as a
  // dropped terminal connection does.
  void PeerGone() {
    // Read before End, which clears events_. A link that was never admitted has no session to
    // tell.
    const bool tell = events_ && admitted_;
    End();
    if (tell && OnClose) OnClose();
  }

  std::shared_ptr<WebPort::Shared> port_;
  std::string local_, remote_;
  std::optional<Next> stream_;
  // Takes over the connection from stream_ in Upgrade; from then on it alone is in use, and End
  // picks the socket accordingly.
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer in_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse response_;
  asio::steady_timer tokenTimer_;
  std::deque<std::string> queue_;
  size_t unsent_ = 0;
  std::string keys_;
  std::array<std::chrono::steady_clock::time_point, WebPort::kMaxKeysPerSecond> keyTimes_{};
  size_t keyNext_ = 0, keyCount_ = 0;
  std::function<void()> left_;
  uint16_t closeCode_ = websocket::close_code::normal;
  const bool over_;
  // True from the start, because Accept has counted the connection before the link is made.
  bool counted_ = true;
  bool served_ = false, asked_ = false, admitted_ = false;
  bool events_ = true, closing_ = false, closeStarted_ = false, writing_ = false, ended_ = false;
};

void LoadPem(const std::string& what, const std::string& path, const std::function<void()>& load) {
  // OpenSSL keeps errors in a queue for each thread: an old one left there could be reported as
  // the reason, and one left after a failure could mislead a later TLS call.
  ERR_clear_error();
  try {
    load();
  } catch (const std::exception& e) {
    ERR_clear_error();
    throw Error(ErrorNumber::InvalidArgument,
                "The " + what + " file " + path + " cannot be read (" + e.what() + "): the web terminal port is not opened");
  }
}

}  // namespace

WebPort::WebPort(const ObjectTrace& serverTrace, const Config& config, Sessions& sessions)
    : trace_(serverTrace.CreateChild("Web")), error_(trace_.ErrorObject()), config_(config), sessions_(sessions) {}

WebPort::~WebPort() { Terminate(); }

void WebPort::Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver) {
  auto shared = std::make_shared<Shared>(trace_, config_, sessions_);
  try {
    shared->devices.Refresh([&](const std::string& why) { trace_.WriteTrace(1, "Listen", "Warning: ", why); });
  } catch (const Error& e) {
    throw Error(ErrorNumber::InvalidArgument,
                std::string(e.what()) + ": the web terminal port is not opened (quillmark --enroll creates it)");
  }
  trace_.WriteTrace(1, "Listen", "WebDevices ", config_.WebDevices, ": ", shared->devices.Size(),
                    shared->devices.Size() == 1 ? " device." : " devices.");
  // One setting alone also leads here and fails at the missing file, so half a TLS setup does not
  // fall back to plain HTTP.
  if (!config_.WebCertificate.empty() || !config_.WebKey.empty()) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    LoadPem("WebCertificate", config_.WebCertificate,
            [&] { context->use_certificate_chain_file(config_.WebCertificate); });
    LoadPem("WebKey", config_.WebKey, [&] { context->use_private_key_file(config_.WebKey, asio::ssl::context::pem); });
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
      throw Error(ErrorNumber::InvalidArgument, "The WebKey file " + config_.WebKey + " does not match the WebCertificate " +
                                                    config_.WebCertificate + ": the web terminal port is not opened");
    shared->tls = std::move(context);
  }
  // Set only after the devices and the certificate have loaded; a throw above leaves the port
  // without links or a hook in the sessions.
  shared_ = shared;
  // A device's IDs are its own: a telnet or TLS terminal whose address maps
  // to one is refused. The file is looked at again, so a device enrolled
  // since counts at once.
  sessions_.NamedIds([weak = std::weak_ptr<Shared>(shared)](int32_t id) -> std::string {
    const auto port = weak.lock();
    if (!port) return {};
    // If the file cannot be read now, the devices of the last reading still hold their IDs. Faulty
    // lines are passed over without a trace here.
    Ignore([&] { port->devices.Refresh({}); });
    const WebDevices::Entry* device = port->devices.Holding(id);
    if (!device) return {};
    return "the web terminal device line " + std::to_string(device->line) + " of " + port->devices.Path();
  });
  const std::string listening =
      std::string("Listening for web terminals (") + (shared->tls ? "HTTPS" : "HTTP, this machine only") + ") on ";
  listeners_.Open(trace_, {listening, listening}, interfaceAddress,
                  {config_.WebPort, config_.TcpNoDelayEnabled, config_.KeepAliveSeconds},
                  [this](Socket::Handle handle) {
                    Trap(error_, "WebAccept", Code::Own, Pass::Off, [&] { Accept(std::move(handle)); });
                  },
                  handedOver);
}

void WebPort::Accept(Socket::Handle handle) {
  boost::system::error_code ec;
  const auto local = handle.local_endpoint(ec);
  const auto remote = handle.remote_endpoint(ec);
  if (ec) return;
  const std::string localName = AddressName(local.address()), remoteName = AddressName(remote.address());
  const Shared::Place place = shared_->Enter(remoteName);
  // Enter has not counted this one, so there is no place to give back.
  if (place == Shared::Place::Closed) return;
  const bool over = place == Shared::Place::Over;
  // Counted from here; the link leaves the count when it ends.
  std::shared_ptr<WebLinkBase> made;
  const auto start = [&](auto link) {
    // Set first, since it tells the catch below that the link exists and will give back its place
    // itself.
    made = link;
    shared_->links[link.get()] = link;
    link->Start();
  };
  try {
    if (shared_->tls)
      start(std::make_shared<WebLink<Secure>>(Secure(Plain(std::move(handle)), *shared_->tls), shared_, localName,
                                              remoteName, over));
    else
      start(std::make_shared<WebLink<Plain>>(Plain(std::move(handle)), shared_, localName, remoteName, over));
  } catch (...) {
    // No link was made, so the place taken by Enter is given back here.
    if (!made) shared_->Leave(remoteName);
    throw;
  }
}

// New connections stop first, then the hook into the sessions goes, then the links end. May be
// called again, as the destructor does: without shared_ it returns early.
void WebPort::Terminate() {
  listeners_.Close();
  if (!shared_) return;
  sessions_.NamedIds(nullptr);
  // Moved out before the loop, because End erases its link from the shared table and would
  // otherwise change the map being walked.
  auto links = std::move(shared_->links);
  shared_->links.clear();
  for (auto& [key, weak] : links)
    if (auto link = weak.lock()) Ignore([&] { link->End(); });
  shared_.reset();
}

}  // namespace quillmark
