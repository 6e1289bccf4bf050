#pragma once
// A port whose links shake hands before they are terminal links (TLS,
// SSH): it accepts on both addresses, runs each handshake in the pump under
// the handshake limit, traces and counts the ones that fail, and hands
// every link that is up to the kind of listener it is. What each kind sets
// up and the identity it gives a link stay with it.

#include <array>
#include <chrono>
#include <cstdint>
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

  // The kind's words: its links' transport ("tls"), its name in the
  // "Listening for ... terminals" line ("TLS"), the trace sources of a
  // failed accept and of a handshake's outcome.
  struct Names {
    std::string_view transport, what, accept, handshake;
  };

  // `failures` counts the handshakes that fail.
  HandshakeListener(const ObjectTrace& trace, Names names, uint64_t& failures);
  virtual ~HandshakeListener();
  HandshakeListener(const HandshakeListener&) = delete;
  HandshakeListener& operator=(const HandshakeListener&) = delete;

  // The port's listeners, which a live upgrade hands over.
  const ListenerPair& Listeners() const { return listeners_; }
  // Closes the listeners and the handshakes under way.
  void Terminate();

 protected:
  // Opens the port on 127.0.0.1 and `interfaceAddress`. A live upgrade
  // hands over the predecessor's listening sockets (descriptors on both,
  // -1: none), which are taken instead of opening the port again.
  void Open(const std::string& interfaceAddress, ListenerPair::Options options, std::array<int, 2> handedOver);
  // Terminates, and ends every link of this kind at once, those in session
  // too, so that none outlives what the kind set up (as destruction does).
  void CloseAll();
  // The transport of an accepted connection.
  virtual std::unique_ptr<LinkTransport> MakeTransport() = 0;
  // A link whose handshake has succeeded.
  virtual void LinkUp(const std::shared_ptr<LinkPump>& link) = 0;

  ObjectTrace trace_;
  ErrorObject error_;

 private:
  void Accept(Socket::Handle handle);
  void Handshaken(LinkPump* key, const HandshakeResult& result);

  Names names_;
  uint64_t& failures_;
  ListenerPair listeners_;
  std::unordered_map<LinkPump*, std::shared_ptr<LinkPump>> handshakes_;
};

}  // namespace quillmark
