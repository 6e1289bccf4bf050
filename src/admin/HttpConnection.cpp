/*
 * Serves one TCP connection over HTTP: it reads a request, passes it to the answerer, writes the
 * response and, if both sides keep the connection, reads the next. An answer leaves at once
 * through Send, later through Respond, or as an event stream fed by Push. Each pending operation
 * holds a shared pointer to the connection, which keeps it alive until the handler has run. No
 * lock guards the state, so calls must not overlap with the handlers.
 */
#include "admin/HttpConnection.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace quillmark {

// An IPv4 peer on a dual-stack socket appears as a mapped IPv6 address; it is named in dotted
// form, so one peer has one name.
std::string AddressName(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, Answerer answer)
    : stream_(std::move(socket)), buffer_(kMaxHeader + kMaxBody), answer_(std::move(answer)) {
  boost::system::error_code ec;
  // Read now, since a closed socket no longer tells its endpoints.
  const auto local = stream_.socket().local_endpoint(ec);
  if (!ec) local_ = AddressName(local.address());
  const auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = AddressName(remote.address());
}

// The connection must already be owned by a shared_ptr: ReadNext calls shared_from_this, which
// throws otherwise.
void HttpConnection::Start() { ReadNext(); }

void HttpConnection::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

void HttpConnection::ReadNext() {
  if (closed_) return;
  // A parser takes one message only. The buffer is kept, as it may already hold the start of the
  // next request.
  parser_.emplace();
  parser_->header_limit(kMaxHeader);
  parser_->body_limit(kMaxBody);
  // A peer that has not yet been answered gets little time, so that silent
  // connections cannot hold the console's places.
  stream_.expires_after(answered_ ? std::chrono::seconds(kIdle) : std::chrono::seconds(kHead));
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    self->HeadRead(ec);
  });
}

void HttpConnection::HeadRead(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec || parser_->is_done()) return Read(ec);
  stream_.expires_after(kIdle);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const boost::system::error_code& e, size_t) { self->Read(e); });
}

void HttpConnection::Read(const boost::system::error_code& ec) {
  if (closed_) return;
  answered_ = true;
  if (ec) {
    // A request too large or malformed gets its answer; anything else ends here.
    const bool badRequest = ec.category() == make_error_code(http::error::bad_method).category() &&
                            ec != http::error::end_of_stream && ec != http::error::partial_message;
    // The parser's errors share one category, compared above; a peer that merely stopped sending
    // is left out of it.
    if (badRequest) {
      response_ = HttpResponse(ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request, 11);
      response_.set(http::field::content_type, "text/plain");
      response_.body() = "bad request\n";
      response_.keep_alive(false);
      response_.prepare_payload();
      stream_.expires_after(kWrite);
      http::async_write(stream_, response_, [self = shared_from_this()](const boost::system::error_code& e, size_t) {
        self->Written(e, false);
      });
      return;
    }
    Close();
    return;
  }
  const HttpRequest& request = parser_->get();
  // The two flags are tested only after the answerer returns, so it must have chosen streaming or
  // deferral by then.
  response_ = answer_(request, *this);
  if (streaming_) {
    // The header goes now; the body is the events, until either side ends.
    response_.version(11);
    response_.keep_alive(true);
    // The handler holds the serializer, which must outlive the write and refers to response_.
    auto serializer = std::make_shared<http::response_serializer<http::string_body>>(response_);
    stream_.expires_after(kWrite);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), serializer](const boost::system::error_code& e, size_t) {
                               if (e) return self->Close();
                               self->eventWriting_ = false;
                               self->AwaitClose();
                               self->WriteEvent();
                             });
    // Holds back events pushed before the header is out. The handler cannot run inside the call
    // above, so it clears this afterwards.
    eventWriting_ = true;
    return;
  }
  if (deferred_) return;
  Send();
}

void HttpConnection::Respond(std::string body) {
  if (closed_ || !deferred_) return;
  deferred_ = false;
  response_.body() = std::move(body);
  Send();
}

void HttpConnection::Send() {
  const HttpRequest& request = parser_->get();
  response_.version(request.version());
  response_.keep_alive(request.keep_alive() && response_.keep_alive());
  // Sets Content-Length from the body, so it must come before a HEAD answer's body is cleared.
  response_.prepare_payload();
  // HEAD: the header says what GET would send, and nothing follows it.
  if (request.method() == http::verb::head) response_.body().clear();
  const bool keepAlive = response_.keep_alive();
  stream_.expires_after(kWrite);
  http::async_write(stream_, response_, [self = shared_from_this(), keepAlive](const boost::system::error_code& e, size_t) {
    self->Written(e, keepAlive);
  });
}

void HttpConnection::Push(const std::string& kind, std::string data) {
  if (closed_ || !streaming_) return;
  std::string event = "event: " + kind + "\ndata: " + std::move(data) + "\n\n";
  // At most one event of a kind waits: three "lists" pushed during a write leave only the last. A
  // slow peer thus skips states and the queue stays short.
  for (auto& waiting : eventsWaiting_) {
    if (waiting.first != kind) continue;
    waiting.second = std::move(event);
    return;
  }
  eventsWaiting_.emplace_back(kind, std::move(event));
  WriteEvent();
}

// A stream's peer sends nothing more; a read ends when it goes away.
void HttpConnection::AwaitClose() {
  // Reads from the socket itself, not stream_, so the write deadline does not limit this
  // open-ended wait.
  stream_.socket().async_read_some(asio::buffer(discard_),
                                   [self = shared_from_this()](const boost::system::error_code& e, size_t) {
                                     if (e) return self->Close();
                                     self->AwaitClose();
                                   });
}

void HttpConnection::WriteEvent() {
  if (closed_ || eventWriting_ || eventsWaiting_.empty()) return;
  // The write does not copy its bytes, so they move to where Push cannot replace them.
  eventInFlight_ = std::move(eventsWaiting_.front().second);
  eventsWaiting_.erase(eventsWaiting_.begin());
  eventWriting_ = true;
  stream_.expires_after(kWrite);
  asio::async_write(stream_, asio::buffer(eventInFlight_),
                    [self = shared_from_this()](const boost::system::error_code& e, size_t) {
                      if (e) return self->Close();
                      self->eventWriting_ = false;
                      self->eventInFlight_.clear();
                      self->WriteEvent();
                    });
}

void HttpConnection::Written(const boost::system::error_code& ec, bool keepAlive) {
  if (closed_) return;
  response_ = HttpResponse();
  if (ec || !keepAlive) {
    Close();
    return;
  }
  ReadNext();
}

}  // namespace quillmark
