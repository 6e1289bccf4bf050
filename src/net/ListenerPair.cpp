/*
 * Keeps one or two listeners for a terminal port, both with the same options and accept callback.
 * Open fills them, either by listening or by adopting a descriptor, and Descriptors reports them
 * in the order Open expects.
 */
#include "net/ListenerPair.h"

#include "common/Trap.h"

namespace quillmark {

void ListenerPair::Open(const ObjectTrace& trace, std::string_view what, const std::string& interfaceAddress,
                        Options options, std::function<void(Socket::Handle)> accept, std::array<int, 2> handedOver) {
  auto open = [&](std::unique_ptr<Socket>& listener, const std::string& address, int handed) {
    trace.WriteTrace(1, "Listen", "Listening for ", what, " terminals on ", address, " Port ", options.port);
    listener = std::make_unique<Socket>();
    listener->OnAccept = accept;
    if (handed >= 0)
      listener->AdoptListener(handed, options.noDelay, options.keepAliveSeconds);
    else
      listener->Listen(address, options.port, options.noDelay, options.keepAliveSeconds);
  };
  open(local_, "127.0.0.1", handedOver[0]);
  // When the interface address is the loopback one, a second listener would claim the same address
  // and port, so interface_ stays null.
  if (interfaceAddress != "127.0.0.1") open(interface_, interfaceAddress, handedOver[1]);
}

std::array<int, 2> ListenerPair::Descriptors() const {
  return {local_ ? local_->ListenerDescriptor() : -1, interface_ ? interface_->ListenerDescriptor() : -1};
}

void ListenerPair::Close() {
  // Ignore sits inside the loop, so a failure on the first listener still lets the second close.
  for (std::unique_ptr<Socket>* listener : {&local_, &interface_})
    Ignore([&] {
      if (*listener) (*listener)->Close();
    });
}

}  // namespace quillmark
