#pragma once
// A web terminal page without a browser: a WebSocket client with deadlines,
// from a chosen 127.x.y.z, over plain TCP or TLS, that sends and reads the
// page's JSON messages.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace e2e {

class WebSocketClient {
 public:
  struct Options {
    std::string from = "127.0.0.1";
    std::string to = "127.0.0.1";
    std::string host;    // the Host header; empty: 127.0.0.1:port
    std::string origin;  // the Origin header; empty: none
    std::string target = "/t/ws";
    // Over TLS, trusting only this certificate (PEM) for the server's.
    std::string trusted;
  };
  WebSocketClient(int port, const Options& options);
  WebSocketClient(int port) : WebSocketClient(port, Options{}) {}
  ~WebSocketClient();

  // The upgrade's answer: 101 when it became a WebSocket, else the status
  // (0 when the connection or the TLS handshake failed).
  int Status() const { return status_; }
  bool Open() const;
  void Send(std::string_view text);
  // The next message within `wait`; empty once the link has closed.
  std::string Next(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // The next message holding `text`, passing over others.
  std::string NextWith(std::string_view text, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // Whether the server closed within `wait`, and the code it gave.
  bool ClosedWithin(std::chrono::milliseconds wait);
  int CloseCode() const { return closeCode_; }
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  int closeCode_ = 0;
};

// `bytes` as the page's "keys" message (each byte one Latin-1 character).
std::string KeysMessage(std::string_view bytes);

}  // namespace e2e
