#pragma once
// One TCP socket, listening or connected, on the event loop. Events arrive
// through the On... callbacks; a closed socket raises none, and completions
// that arrive after Close or destruction find nothing to touch.

#include <chrono>

#include "common/Asio.h"
#include "common/ByteStream.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

class Socket final : public ByteStream {
 public:
  // Closing: the peer has closed. The numbers are the component's own.
  enum class State { Closed = 0, Listening = 2, Connected = 4, Closing = 8 };
  // What has finished when Done is raised.
  enum class Method { Send = 8 };
  // A peer that does not read cannot make the server hold more than this.
  static constexpr size_t kMaxPendingOutput = 4u << 20;
  // What a connection keeps of its output buffers once a burst has left.
  static constexpr size_t kIdleOutputCapacity = 64u << 10;
  // How long Close lets queued output drain before it closes hard.
  static constexpr std::chrono::milliseconds kDrainDeadline{4000};
  // Keepalive probes after the first: their interval and how many may go
  // unanswered.
  static constexpr int kKeepAliveInterval = 10;
  static constexpr int kKeepAliveProbes = 3;

  using Handle = asio::ip::tcp::socket;

  Socket();
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Listening: binds `address`:`port` and raises OnAccept for every
  // connection. Fails when the address or port is unusable or in use.
  // Accepted connections get TCP keepalive after `keepAliveSeconds` idle
  // seconds and a timeout for unacknowledged data of the same length
  // (0: neither).
  void Listen(std::string_view address, int32_t port, bool noDelay, int32_t keepAliveSeconds = 0);
  static void KeepAlive(Handle& handle, int32_t idleSeconds);

  // Connected: takes over an accepted connection and starts receiving.
  void SetHandle(Handle handle);
  // A live upgrade: takes over a connection or a listener by its descriptor,
  // with the output its predecessor had queued. Reading, accepting and the
  // output start once the event loop runs.
  void Adopt(int fd, std::string_view unsent);
  void AdoptListener(int fd, bool noDelay, int32_t keepAliveSeconds);
  // The listening descriptor, -1 when not listening.
  int ListenerDescriptor() const;
  std::optional<StreamHandOver> HandOver() const override;
  const std::string& RemoteAddress() const override;
  // Every byte received so far (valid until the next event).
  std::string_view Read() override;
  // Queues the bytes and returns at once; fails when not connected or when
  // the peer has left too much unread.
  void Send(std::string_view data) override;
  // Queued output may drain until kDrainDeadline; then the connection is
  // reset, whatever the peer does.
  void Close() override;
  // Past this line the function hides the type's name: `enum Socket::State`
  // names the type, `Socket::State::` its values.
  State State() const;
  bool Connected() const override { return State() == State::Connected; }
  // Bytes the output buffers hold room for.
  size_t OutputCapacity() const;

  std::function<void(Handle&&)> OnAccept;
  std::function<void(Method lastMethod)> OnDone;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmark
