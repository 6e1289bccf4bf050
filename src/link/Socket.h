#pragma once
// One connected TCP socket on the event loop (the listening side is the
// Acceptor). Events arrive through the On... callbacks; a closed socket
// raises none, and completions that arrive after Close or destruction find
// nothing to touch.

#include <chrono>

#include "common/Asio.h"
#include "link/ByteStream.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

class Socket final : public ByteStream {
 public:
  // Closing: the peer has closed. The numbers are the component's own.
  enum class State { Closed = 0, Connected = 4, Closing = 8 };
  // A peer that does not read cannot make the server hold more than this.
  static constexpr size_t kMaxPendingOutput = 4u << 20;
  // What a connection keeps of its output buffers once a burst has left.
  static constexpr size_t kIdleOutputCapacity = 64u << 10;
  // How long Close lets queued output drain before it closes hard.
  static constexpr std::chrono::milliseconds kDrainDeadline{4000};

  using Handle = asio::ip::tcp::socket;

  Socket();
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Takes over an accepted connection and starts receiving.
  void SetHandle(Handle handle);
  // A live upgrade: takes over a connection by its descriptor, with the
  // output its predecessor had queued. Reading and the output start once
  // the event loop runs.
  void Adopt(int fd, std::string_view unsent);
  std::optional<StreamHandOver> HandOver() const override;
  std::string_view Transport() const override { return "telnet"; }
  const std::string& RemoteAddress() const override;
  // Every byte received so far (valid until the next event).
  std::string_view Read() override;
  // Queues the bytes and returns at once; fails when not connected or when
  // the peer has left too much unread.
  void Send(std::string_view data) override;
  // Queued output may drain until kDrainDeadline; then the connection is
  // reset, whatever the peer does.
  void Close() override;
  // `left` runs when the last queued byte has gone to the peer, before the
  // connection closes; not when the peer fails or the drain runs out.
  void CloseWhenSent(std::function<void()> left) override;
  // Past this line the function hides the type's name: `enum Socket::State`
  // names the type, `Socket::State::` its values.
  State State() const;
  bool Connected() const override { return State() == State::Connected; }
  // Bytes the output buffers hold room for.
  size_t OutputCapacity() const;
  // Every byte read is added to `counter` too (a terminal's link counts what
  // it received).
  void CountReceived(uint64_t& counter);


 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The protocol of a descriptor's own address, so it can be wrapped again.
asio::ip::tcp DescriptorProtocol(int fd);

}  // namespace quillmark
