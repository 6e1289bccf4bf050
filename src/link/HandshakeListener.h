#pragma once
// A port whose links shake hands before they are terminal links (TLS,
// SSH): it accepts on both addresses, runs each handshake in the pump under
// the handshake limit, and hands every finished one on with its result.
// What each kind sets up and the identity it gives a link stay with it.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/Trace.h"
#include "link/LinkPump.h"
#include "link/ListenerPair.h"

namespace quillmark {

class HandshakeListener {
 public:
  static constexpr std::chrono::seconds kHandshakeLimit{10};

  // The transport of an accepted connection.
  using Make = std::function<std::unique_ptr<LinkTransport>()>;
  // A handshake has ended: `link` is up, or closed when the result says why.
  using Finished = std::function<void(const std::shared_ptr<LinkPump>& link, const HandshakeResult& result)>;

  // `transport` names the links ("tls"), `acceptSource` the trace source of
  // a failed accept.
  HandshakeListener(const ObjectTrace& trace, std::string_view transport, std::string_view acceptSource);
  ~HandshakeListener();

  // Traces "Listening for `what` terminals on ADDRESS Port N" and opens the
  // port, or takes over `handedOver` (-1: none).
  void Open(std::string_view what, const std::string& interfaceAddress, ListenerPair::Options options, Make make,
            Finished finished, std::array<int, 2> handedOver = {-1, -1});
  // The listening descriptors, for a live upgrade (-1: none).
  std::array<int, 2> Descriptors() const { return listeners_.Descriptors(); }
  // Closes the listeners and the handshakes under way.
  void Terminate();
  // Ends every link of this transport at once, sessions' too.
  void CloseAll();

 private:
  void Accept(Socket::Handle handle);
  void Handshaken(LinkPump* key, const HandshakeResult& result);

  ObjectTrace trace_;
  ErrorObject error_;
  std::string transport_, acceptSource_, listening_;
  Make make_;
  Finished finished_;
  ListenerPair listeners_;
  std::unordered_map<LinkPump*, std::shared_ptr<LinkPump>> handshakes_;
};

}  // namespace quillmark
