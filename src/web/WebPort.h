#pragma once
// The web terminal's port: HTTP (HTTPS with a certificate) on the addresses
// the telnet listeners use. It serves the terminal page and turns the
// page's WebSocket into a terminal link once the page has shown an
// enrolled device's token. Plain HTTP serves loopback clients only.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "admin/Access.h"
#include "common/Trace.h"
#include "link/ListenerPair.h"
#include "web/WebDevices.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmark {

class Config;
class Sessions;
class SnapshotWriter;

class WebPort final {
 public:
  // A message from a page larger than this, or more key messages than
  // kMaxKeysPerSecond within one second, ends its link.
  static constexpr size_t kMaxMessage = 4096;
  static constexpr int kMaxKeysPerSecond = 100;
  // A page has this long to finish the TLS handshake and its request, and
  // to show its token once the WebSocket is open.
  static constexpr std::chrono::seconds kHandshakeLimit{10};
  // Output a page may leave unread before its link is dropped.
  static constexpr size_t kMaxUnsent = 1u << 20;
  // Connections of any kind (a page's requests, its WebSocket, a terminal
  // link) from one client address, and in all: one address cannot take
  // the port from the others. A connection beyond them is answered 429;
  // one beyond them by as many again is closed unanswered.
  static constexpr size_t kMaxConnectionsPerAddress = 32;
  static constexpr size_t kMaxConnections = 4096;
  // The trace says so at most this often.
  static constexpr std::chrono::seconds kRefusedReport{1};
  // The WebSocket close codes the page acts on.
  static constexpr uint16_t kNotEnrolled = 4001;
  static constexpr uint16_t kNoAccess = 4003;

  WebPort(const ObjectTrace& serverTrace, const Config& config, Sessions& sessions);
  ~WebPort();
  WebPort(const WebPort&) = delete;
  WebPort& operator=(const WebPort&) = delete;

  // Reads the devices file and the certificate and key (when set), then
  // opens the port; fails, naming the file or port and the reason.
  // A live upgrade hands over the predecessor's listening sockets (-1:
  // none), which are taken instead of opening the port again.
  void Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver = {-1, -1});
  void Terminate();
  bool Listening() const { return listeners_.Listening(); }
  // The listening descriptors, for a live upgrade (-1: none).
  void Save(SnapshotWriter& out) const { listeners_.Save(out); }

  // What the connections ask of the port (they hold it only while it lives).
  struct Shared;

 private:
  void Accept(Socket::Handle handle);

  ObjectTrace trace_;
  ErrorObject error_;
  const Config& config_;
  Sessions& sessions_;
  ListenerPair listeners_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmark
