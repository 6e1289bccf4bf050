#pragma once
// The bytes of one connection, whatever carries them (a TCP socket, a
// protocol stage on top of one): what a terminal connection needs and
// nothing of how it travels.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/Transport.h"

namespace quillmark {

class SnapshotReader;
class SnapshotWriter;

// What a live upgrade takes of a link: the descriptor it goes on through,
// and the output queued and not yet on the wire.
struct StreamHandOver {
  int descriptor = -1;
  std::string unsent;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Queues the bytes and returns at once; fails when the stream is closed
  // or the peer has left too much unread.
  virtual void Send(std::string_view data) = 0;
  // Queued output drains first, for a bounded time.
  virtual void Close() = 0;
  // Close; where the link can tell (a TCP socket), `left` runs once the
  // last queued byte has gone.
  virtual void CloseWhenSent(std::function<void()> left) {
    (void)left;
    Close();
  }
  virtual const std::string& RemoteAddress() const = 0;
  // Every byte received so far (valid until the next event).
  virtual std::string_view Read() = 0;
  // Sends are taken: neither side has closed.
  virtual bool Connected() const = 0;
  // Nothing when the link cannot pass to another process (its state lives
  // in a library): an upgrade then closes it as a dropped connection.
  virtual std::optional<StreamHandOver> HandOver() const { return std::nullopt; }
  // The state of the layers above the bottom one, each writing its part
  // after the part of the layer below it (ResumeLink reads them back).
  virtual void SaveLayers(SnapshotWriter& out) { (void)out; }
  // What carries the link.
  virtual Transport Kind() const = 0;

  // Bytes have arrived: Read gives them.
  std::function<void()> OnReceive;
  // The peer closed, or the connection failed.
  std::function<void()> OnClose;
};

// A terminal link that a predecessor handed over: the bottom as it left it
// and every layer above it read back from `in`, as SaveLayers wrote them.
std::shared_ptr<ByteStream> ResumeLink(const StreamHandOver& bottom, SnapshotReader& in);

}  // namespace quillmark
