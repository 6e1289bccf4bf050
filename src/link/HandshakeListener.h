#pragma once
// A port whose links shake hands before they are terminal links (TLS,
// SSH): it accepts on both addresses, runs each handshake in the pump under
// the handshake limit, traces and counts the ones that fail, and hands
// every link that is up to the kind of listener it is. What each kind sets
// up and the identity it gives a link stay with it. Strangers are bounded:
// so many handshakes under way in all and from one address, and an address
// that keeps abandoning them is turned away for a while.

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
  // Handshakes under way at once, TLS and SSH together: a site's every
  // device reconnecting at once after a restart (1,000 TLS and 1,000 SSH in
  // the benchmark) fits; beyond it a stranger would be taking memory (some
  // 100 KiB a handshake) and descriptors, not serving terminals.
  static constexpr size_t kMaxHandshakes = 2048;
  // From one address: a terminal opens one link at a time, a few devices
  // behind one router a few; a flood from one address stops here.
  static constexpr size_t kMaxHandshakesPerAddress = 16;
  // A handshake that fails or is abandoned costs its address this much
  // penalty, which runs out in real time; from kPenaltyEnforced on, the
  // address is turned away until its penalty has run out (at most
  // kPenaltyMost), as OpenSSH's PerSourcePenalties do. A person who gives
  // up at a fingerprint prompt, or a client whose settings fail a few
  // times, is not turned away; a client that abandons key exchanges in a
  // loop is, after its eighth.
  static constexpr std::chrono::seconds kPenaltyPerFailure{1};
  static constexpr std::chrono::seconds kPenaltyEnforced{8};
  static constexpr std::chrono::seconds kPenaltyMost{60};

  // The kind's words: its links' transport, its name in the
  // "Listening for ... terminals" line ("TLS"), the trace sources of a
  // failed accept and of a handshake's outcome.
  struct Names {
    Transport transport;
    std::string_view what, accept, handshake;
  };

  // `failures` counts the handshakes that fail and the links turned away;
  // a handshake not finished within `limit` fails.
  HandshakeListener(const ObjectTrace& trace, Names names, uint64_t& failures, std::chrono::seconds limit);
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
  // What a link turned away before its handshake is told (nothing, or the
  // kind's own goodbye), written before it is closed.
  virtual std::string TurnAwayWords(const std::string& why, bool penalised) const {
    (void)why;
    (void)penalised;
    return "";
  }

  ObjectTrace trace_;
  ErrorObject error_;

 private:
  void Accept(Socket::Handle handle);
  void Handshaken(LinkPump* key, const HandshakeResult& result);
  // A link refused before its handshake: told why, traced at most once a
  // second (the others counted into the next line), closed.
  void TurnAway(Socket::Handle handle, const std::string& address, const std::string& why, bool penalised);
  void TraceTurnedAway();

  struct Handshake {
    std::shared_ptr<LinkPump> link;
    std::shared_ptr<void> admitted;  // its place among the strangers'
  };

  Names names_;
  uint64_t& failures_;
  std::chrono::seconds limit_;
  ListenerPair listeners_;
  std::unordered_map<LinkPump*, Handshake> handshakes_;
  // The turned-away lines: when the last was written, the ones held back
  // since, the latest of them, and the timer that writes them.
  std::chrono::steady_clock::time_point lastTurnedAway_{};
  size_t heldBack_ = 0;
  std::string latestAddress_, latestWhy_;
  asio::steady_timer turnedAwayTimer_;
  bool turnedAwayArmed_ = false;
};

}  // namespace quillmark
