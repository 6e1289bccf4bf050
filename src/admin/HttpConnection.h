#pragma once
// One browser connection to the console: reads a request, has the console
// answer it, writes the answer, and waits for the next. One answer at a
// time is all it holds; a peer that neither sends nor reads in time is
// dropped. An answer may instead turn the connection into an event stream
// (server-sent events): it then holds at most the event being written and
// the newest one of each kind, and a peer that stops reading is dropped.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Asio.h"

namespace quillmark {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// An address as the console names it: an IPv4 peer of an IPv6 socket as IPv4.
std::string AddressName(const asio::ip::address& address);

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // A new connection must have sent a whole request head by then.
  static constexpr std::chrono::seconds kHead{5};
  static constexpr std::chrono::seconds kIdle{30};
  static constexpr std::chrono::seconds kWrite{10};
  static constexpr size_t kMaxHeader = 8 * 1024;
  static constexpr size_t kMaxBody = 16 * 1024;

  using Answerer = std::function<HttpResponse(const HttpRequest&, HttpConnection&)>;

  HttpConnection(asio::ip::tcp::socket socket, Answerer answer);
  void Start();
  void Close();
  bool Closed() const { return closed_; }
  // The address the connection came in on, and the client's.
  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }

  // Whether the console has taken this connection in among those it serves,
  // which it does at its first request.
  bool Admitted() const { return admitted_; }
  void Admit() { admitted_ = true; }
  // An answer after which the connection closes gives its place back at
  // once, so that refused requests never hold places of their own.
  void Dismiss() { admitted_ = false; }

  // Called while answering: the answer's header opens an event stream.
  void StreamEvents() { streaming_ = true; }
  bool Streaming() const { return streaming_; }
  // Called while answering: the answer returned is held, headers and all,
  // and goes out when Respond gives its body (an answer built over several
  // turns of the loop). Nothing goes out once the connection has closed.
  void Defer() { deferred_ = true; }
  void Respond(std::string body);

  // Sends one event; a newer event of the same kind replaces one not yet
  // sent, since each carries the whole state.
  void Push(const std::string& kind, std::string data);

 private:
  void ReadNext();
  void HeadRead(const boost::system::error_code& ec);
  void Read(const boost::system::error_code& ec);
  void Send();
  void Written(const boost::system::error_code& ec, bool keepAlive);
  void WriteEvent();
  void AwaitClose();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse response_;
  Answerer answer_;
  std::string local_;
  std::string remote_;
  bool closed_ = false;
  bool admitted_ = false;
  bool answered_ = false;
  bool streaming_ = false;
  bool deferred_ = false;
  bool eventWriting_ = false;
  std::string eventInFlight_;
  char discard_[256];
  std::vector<std::pair<std::string, std::string>> eventsWaiting_;
};

}  // namespace quillmark
