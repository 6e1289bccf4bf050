/*
 * Plays a browser page's end of a WebSocket on one thread, turning asynchronous Boost.Beast
 * operations into blocking calls with deadlines. The constructor connects, does the TLS handshake
 * if asked, then the upgrade, and starts a read that renews itself after each message. That read
 * advances only while some call runs the event loop, so sending, waiting for a message and waiting
 * for the close all drive it. Arriving messages gather in one queue, from which they are taken in
 * order.
 */
#include "e2e/WebSocketClient.h"

#include "common/JsonText.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// The constructor fills either plain or secure, and the rest goes through With or Socket. The loop
// is declared first so that it is destroyed last, after the streams that refer to it.
struct WebSocketClient::Impl {
  asio::io_context loop;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  beast::flat_buffer buffer;
  std::deque<std::string> received;
  bool reading = false, closed = false, opened = false;

  template <class Step>
  void With(Step step) {
    if (secure)
      step(*secure);
    else
      step(*plain);
  }
  asio::ip::tcp::socket& Socket() {
    return secure ? beast::get_lowest_layer(*secure).socket() : beast::get_lowest_layer(*plain).socket();
  }

  // Runs the loop until `done` or the deadline.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      // A loop that ran out of work stays stopped, and without the restart the next run would
      // return at once without running a handler.
      loop.restart();
      loop.run_one_for(std::min(left, std::chrono::milliseconds(20)));
    }
    return true;
  }

  // closeCode is the client's own member, held by reference across reads, so it must outlive the
  // pending one. An error ends the chain.
  void ReadNext(int& closeCode) {
    reading = true;
    With([&](auto& ws) {
      ws.async_read(buffer, [this, &ws, &closeCode](beast::error_code ec, size_t) {
        reading = false;
        if (ec) {
          closed = true;
          closeCode = ws.reason().code;
          return;
        }
        received.push_back(beast::buffers_to_string(buffer.data()));
        // async_read appends to the buffer, so without this the next message would arrive glued to
        // this one.
        buffer.consume(buffer.size());
        ReadNext(closeCode);
      });
    });
  }
};

WebSocketClient::WebSocketClient(int port, const Options& options) : impl_(std::make_unique<Impl>()) {
  if (options.trusted.empty()) {
    impl_->plain.emplace(impl_->loop);
  } else {
    impl_->tls.load_verify_file(options.trusted);
    impl_->tls.set_verify_mode(asio::ssl::verify_peer);
    impl_->secure.emplace(impl_->loop, impl_->tls);
  }
  auto& socket = impl_->Socket();
  socket.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose the local port; the address is the one the server sees.
  socket.bind({asio::ip::make_address(options.from), 0});
  beast::error_code ec;
  socket.connect({asio::ip::make_address(options.to), static_cast<unsigned short>(port)}, ec);
  if (ec) return;
  if (impl_->secure) {
    bool done = false, shaken = false;
    impl_->secure->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      done = true;
      shaken = !e;
    });
    impl_->RunUntil([&] { return done; }, std::chrono::milliseconds(5000));
    if (!shaken) return;
  }
  const std::string origin = options.origin;
  websocket::response_type response;
  bool done = false, answered = false;
  const std::string host = options.host.empty() ? options.to + ":" + std::to_string(port) : options.host;
  impl_->With([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    ws.async_handshake(response, host, options.target, [&](beast::error_code e) {
      done = true;
      impl_->opened = !e;
      // A declined upgrade still carries an HTTP response, such as 429, so its status counts;
      // after other errors the status stays 0.
      answered = !e || e == websocket::error::upgrade_declined;
    });
  });
  impl_->RunUntil([&] { return done; }, std::chrono::milliseconds(5000));
  status_ = answered ? static_cast<int>(response.result_int()) : 0;
  if (impl_->opened) impl_->ReadNext(closeCode_);
}

WebSocketClient::~WebSocketClient() { Close(); }

bool WebSocketClient::Open() const { return impl_->opened && !impl_->closed; }

void WebSocketClient::Send(std::string_view text) {
  if (!Open()) return;
  bool done = false;
  impl_->With([&](auto& ws) {
    ws.text(true);
    ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code, size_t) { done = true; });
  });
  impl_->RunUntil([&] { return done; }, std::chrono::milliseconds(5000));
}

// Messages queued before a close are still handed out after it. Empty also means that the wait ran
// out.
std::string WebSocketClient::Next(std::chrono::milliseconds wait) {
  impl_->RunUntil([&] { return !impl_->received.empty() || impl_->closed; }, wait);
  if (impl_->received.empty()) return {};
  std::string message = std::move(impl_->received.front());
  impl_->received.pop_front();
  return message;
}

// One deadline covers the whole search: if the first message takes 1200 of 5000 ms, 3800 remain
// for the others.
std::string WebSocketClient::NextWith(std::string_view text, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return {};
    std::string message = Next(left);
    if (message.empty()) return {};
    if (message.find(text) != std::string::npos) return message;
  }
}

// A link that never opened counts as closed.
bool WebSocketClient::ClosedWithin(std::chrono::milliseconds wait) {
  // Messages still to come are read and dropped on the way.
  return impl_->RunUntil([&] { return impl_->closed || !impl_->opened; }, wait);
}

// Drops the TCP connection without a WebSocket close frame. Errors are ignored, so the destructor
// may call it again.
void WebSocketClient::Close() {
  if (!impl_) return;
  beast::error_code ignored;
  auto& socket = impl_->Socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  impl_->closed = true;
  impl_->loop.restart();
  // Lets the cancelled read's handler run while the members it writes to still exist.
  impl_->loop.poll();
}

std::string KeysMessage(std::string_view bytes) {
  std::string out = "{\"keys\":";
  quillmark::AppendJsonText(out, bytes);
  return out + "}";
}

}  // namespace e2e
