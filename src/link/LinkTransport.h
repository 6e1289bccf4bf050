#pragma once
// What a transport that transforms bytes (TLS, SSH) does below the pump:
// advance its handshake, pass on what arrived, write what fits, say what it
// waits for, shut. The pump above owns the buffers, the turns, the deadline
// and the end; a transport holds only what its library says.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/Asio.h"
#include "link/Transport.h"
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quillmark {

// How a handshake ended: counted and traced by its kind, told in words.
struct HandshakeResult {
  enum class Kind { Up, TimedOut, Closed, PeerLeft, Refused, Failed };
  Kind kind = Kind::Up;
  std::string detail;  // empty when up

  bool Up() const { return kind == Kind::Up; }
};

class LinkTransport {
 public:
  enum class Progress { Again, Done, Failed };
  struct Written {
    enum class Kind { Wrote, Again, Failed } kind;
    size_t n = 0;
  };
  // What the peer's side came to: nothing more for now, more than a turn
  // takes, gone at once, or ending (the link says goodbye as it goes).
  enum class Input { Idle, More, Gone, Ending };
  using Descriptor = asio::posix::stream_descriptor;

  // Takes what arrived; false once the link is no longer open.
  class Receiver {
   public:
    virtual bool Received(std::string_view data) = 0;

   protected:
    ~Receiver() = default;
  };

  virtual ~LinkTransport() = default;
  // Tls or Ssh.
  virtual Transport Kind() const = 0;
  // Whether a handshake step may run on a crypto thread (the link is
  // touched by no other thread meanwhile).
  virtual bool StepsAway() const { return false; }
  // The accepted connection's descriptor, non-blocking.
  virtual void Start(int fd) = 0;
  // Every step of the pump begins so.
  virtual void BeginStep() {}
  // Advances the handshake; Failed fills in `failure`.
  virtual Progress Handshake(HandshakeResult& failure) = 0;
  // Once a step, after the handshake: the library's own reading.
  virtual void Poll() {}
  virtual Input Receive(Receiver& to) = 0;
  virtual Written Write(std::string_view data) = 0;
  // What it waits for besides reading.
  virtual bool WantsWrite() const = 0;
  // Output it took and has not yet written to the socket: it counts
  // against the link's bound as the pump's own outbox does.
  virtual size_t Held() const { return 0; }
  // Input its library read no further: no new edge will tell of it.
  virtual bool InputLeft(int fd) const {
    (void)fd;
    return false;
  }
  // While closing, after the output was written as far as it goes: true
  // when the connection may go.
  virtual bool Shut(bool outboxEmpty) = 0;
  // Ends the connection and the library's state of it at once.
  virtual void Teardown(Descriptor& descriptor) = 0;
  // What it adds to a failed handshake's words.
  virtual void Explain(HandshakeResult& failure) const { (void)failure; }
};

}  // namespace quillmark
