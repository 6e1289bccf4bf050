#pragma once
// A terminal port on the addresses the server serves: 127.0.0.1 and the
// interface address when it is another. A live upgrade hands the listening
// descriptors over instead of opening the port again.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Socket.h"
#include "common/Trace.h"

namespace quillmark {

class ListenerPair {
 public:
  struct Options {
    int32_t port = 0;
    bool noDelay = true;
    int32_t keepAliveSeconds = 0;
  };

  // Traces "Listening for `what` terminals on ADDRESS Port N" for each and
  // opens it, or takes over `handedOver` (-1: none); fails as Socket's
  // Listen does.
  void Open(const ObjectTrace& trace, std::string_view what, const std::string& interfaceAddress, Options options,
            std::function<void(Socket::Handle)> accept, std::array<int, 2> handedOver = {-1, -1});
  // The listening descriptors, for a live upgrade (-1: none).
  std::array<int, 2> Descriptors() const;
  // Shutdown steps: a failure is ignored.
  void Close();

 private:
  std::unique_ptr<Socket> local_, interface_;
};

}  // namespace quillmark
