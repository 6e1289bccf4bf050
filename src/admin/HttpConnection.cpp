#include "admin/HttpConnection.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace quillmark {

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, Answerer answer)
    : stream_(std::move(socket)), buffer_(kMaxHeader + kMaxBody), answer_(std::move(answer)) {
  boost::system::error_code ec;
  const auto local = stream_.socket().local_endpoint(ec);
  if (!ec) local_ = local.address().to_string();
}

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
  parser_.emplace();
  parser_->header_limit(kMaxHeader);
  parser_->body_limit(kMaxBody);
  stream_.expires_after(kIdle);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->Read(ec); });
}

void HttpConnection::Read(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec) {
    // A request too large or malformed gets its answer; anything else ends here.
    const bool badRequest = ec.category() == make_error_code(http::error::bad_method).category() &&
                            ec != http::error::end_of_stream && ec != http::error::partial_message;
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
  response_ = answer_(request, local_);
  response_.version(request.version());
  response_.keep_alive(request.keep_alive() && response_.keep_alive());
  response_.prepare_payload();
  const bool keepAlive = response_.keep_alive();
  stream_.expires_after(kWrite);
  http::async_write(stream_, response_, [self = shared_from_this(), keepAlive](const boost::system::error_code& e, size_t) {
    self->Written(e, keepAlive);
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
