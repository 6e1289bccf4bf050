#pragma once
// A terminal port on the addresses the server serves: 127.0.0.1 and the
// interface address when it is another. A live upgrade hands the listening
// descriptors over instead of opening the port again.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Trace.h"
#include "link/Acceptor.h"

namespace quillmark {

class SnapshotReader;
class SnapshotWriter;

class ListenerPair {
 public:
  struct Options {
    int32_t port = 0;
    bool noDelay = true;
    int32_t keepAliveSeconds = 0;
    // Why the port must not be tried on an address (empty: it may), and
    // where the port was set, named in a failure for the operator.
    std::function<std::string(const std::string& address)> problem = {};
    std::string origin = {};
  };
  // The "Listening ..." line for each address: the words before the address
  // on 127.0.0.1 and on the interface, then " Port N".
  struct Wording {
    std::string_view local;
    std::string_view interface;
    // The port is named as not between 1 and 65535 before it is tried.
    bool namesPortRange = false;
  };

  // Traces the wording's line for each address and opens it, or takes over
  // `handedOver` (-1: none); fails as Acceptor's Listen does.
  void Open(const ObjectTrace& trace, const Wording& wording, const std::string& interfaceAddress, Options options,
            std::function<void(Socket::Handle)> accept, std::array<int, 2> handedOver = {-1, -1});
  // The listening descriptors, for a live upgrade (-1: none).
  std::array<int, 2> Descriptors() const;
  // A live upgrade: the two descriptors written, and read back.
  void Save(SnapshotWriter& out) const;
  static std::array<int, 2> Handed(SnapshotReader& in);
  // Why the pair for `port` could not open now; empty when it could.
  static std::string Taken(const std::string& interfaceAddress, int32_t port);
  // Takes over the handed descriptors as they are, without a line.
  void Adopt(std::array<int, 2> handed, Options options, std::function<void(Socket::Handle)> accept);
  // Every listener it opened is listening, and the one on 127.0.0.1 is open.
  bool Listening() const;
  // Shutdown steps: a failure is ignored.
  void Close();

 private:
  std::unique_ptr<Acceptor> local_, interface_;
};

}  // namespace quillmark
