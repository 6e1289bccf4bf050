#include "e2e/WebSocketClient.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

struct WebSocketClient::Impl {
  asio::io_context loop;
  websocket::stream<beast::tcp_stream> ws{loop};
  beast::flat_buffer buffer;
  std::deque<std::string> received;
  bool reading = false, closed = false, opened = false;

  // Runs the loop until `done` or the deadline.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      loop.restart();
      loop.run_one_for(std::min(left, std::chrono::milliseconds(20)));
    }
    return true;
  }

  void ReadNext(int& closeCode) {
    reading = true;
    ws.async_read(buffer, [this, &closeCode](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        closed = true;
        closeCode = ws.reason().code;
        return;
      }
      received.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      ReadNext(closeCode);
    });
  }
};

WebSocketClient::WebSocketClient(int port, const Options& options) : impl_(std::make_unique<Impl>()) {
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(options.from), 0});
  beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return;
  const std::string origin = options.origin;
  impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
    if (!origin.empty()) request.set(http::field::origin, origin);
  }));
  websocket::response_type response;
  bool done = false;
  const std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
  impl_->ws.async_handshake(response, host, options.target, [&](beast::error_code e) {
    done = true;
    impl_->opened = !e;
  });
  impl_->RunUntil([&] { return done; }, std::chrono::milliseconds(5000));
  status_ = static_cast<int>(response.result_int());
  if (impl_->opened) impl_->ReadNext(closeCode_);
}

WebSocketClient::~WebSocketClient() { Close(); }

bool WebSocketClient::Open() const { return impl_->opened && !impl_->closed; }

void WebSocketClient::Send(std::string_view text) {
  if (!Open()) return;
  bool done = false;
  impl_->ws.text(true);
  impl_->ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code, size_t) { done = true; });
  impl_->RunUntil([&] { return done; }, std::chrono::milliseconds(5000));
}

std::string WebSocketClient::Next(std::chrono::milliseconds wait) {
  impl_->RunUntil([&] { return !impl_->received.empty() || impl_->closed; }, wait);
  if (impl_->received.empty()) return {};
  std::string message = std::move(impl_->received.front());
  impl_->received.pop_front();
  return message;
}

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

bool WebSocketClient::ClosedWithin(std::chrono::milliseconds wait) {
  // Messages still to come are read and dropped on the way.
  return impl_->RunUntil([&] { return impl_->closed || !impl_->opened; }, wait);
}

void WebSocketClient::Close() {
  if (!impl_) return;
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  impl_->closed = true;
  impl_->loop.restart();
  impl_->loop.poll();
}

std::string KeysMessage(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "{\"keys\":\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"}";
}

}  // namespace e2e
