#pragma once
// The listening side of a TCP port on the event loop: every connection it
// accepts is handed on as a handle, with the options a terminal or host
// link wants. A closed acceptor raises no more events.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/Socket.h"

namespace quillmark {

class Acceptor final {
 public:
  // Keepalive probes after the first: their interval and how many may go
  // unanswered.
  static constexpr int kKeepAliveInterval = 10;
  static constexpr int kKeepAliveProbes = 3;

  Acceptor();
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Binds `address`:`port` and raises OnAccept for every connection. Fails
  // when the address or port is unusable or in use. Accepted connections
  // get TCP keepalive after `keepAliveSeconds` idle seconds and a timeout
  // for unacknowledged data of the same length (0: neither).
  void Listen(std::string_view address, int32_t port, bool noDelay, int32_t keepAliveSeconds = 0);
  // Why `address`:`port` cannot be listened on now (another process holds
  // it, say); empty when it can. Nothing is left bound.
  static std::string Taken(std::string_view address, int32_t port);
  // A live upgrade: takes over a listener by its descriptor; accepting
  // starts once the event loop runs.
  void Adopt(int fd, bool noDelay, int32_t keepAliveSeconds);
  static void KeepAlive(Socket::Handle& handle, int32_t idleSeconds);
  // The listening descriptor, -1 when not listening.
  int Descriptor() const;
  bool Listening() const;
  void Close();

  std::function<void(Socket::Handle&&)> OnAccept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmark
