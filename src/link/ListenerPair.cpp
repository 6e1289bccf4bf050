/*
 * Keeps one or two acceptors behind a single port, loopback first and the interface address
 * second. Each is either bound afresh or built around a descriptor handed over by a live upgrade,
 * and both pass connections to the same accept callback. The descriptor pair keeps that order
 * throughout, with -1 for an absent listener, so saving, reading back and adopting must agree on
 * it.
 */
#include "link/ListenerPair.h"

#include "common/Error.h"
#include "common/Snapshot.h"
#include "common/Trap.h"

namespace quillmark {

void ListenerPair::Open(const ObjectTrace& trace, const Wording& wording, const std::string& interfaceAddress,
                        Options options, std::function<void(Socket::Handle)> accept, std::array<int, 2> handedOver) {
  auto open = [&](std::unique_ptr<Acceptor>& listener, std::string_view words, const std::string& address,
                  int handed) {
    trace.WriteTrace(1, "Listen", words, address, " Port ", options.port);
    // Only picks the error number when `problem` objects: port 70000 gives Overflow, port 80
    // InvalidArgument.
    const bool outOfRange = options.port < 1 || options.port > 65535;
    if (handed < 0 && options.problem)
      if (const std::string why = options.problem(address); !why.empty())
        throw Error(outOfRange ? ErrorNumber::Overflow : ErrorNumber::InvalidArgument, why);
    if (wording.namesPortRange && handed < 0 && outOfRange)
      throw Error(ErrorNumber::Overflow, "Cannot listen on " + address + " port " + std::to_string(options.port) +
                                             ": the port is not between 1 and 65535");
    listener = std::make_unique<Acceptor>();
    listener->OnAccept = accept;
    // A handed descriptor is already bound, so the port checks above are skipped for it.
    if (handed >= 0) return listener->Adopt(handed, options.noDelay, options.keepAliveSeconds);
    try {
      listener->Listen(address, options.port, options.noDelay, options.keepAliveSeconds);
    } catch (const Error& e) {
      // The error number survives the rewording; only the text gains the origin.
      if (options.origin.empty()) throw;
      throw Error(e.Number(), e.Description() + " (" + options.origin + ")");
    }
  };
  open(local_, wording.local, "127.0.0.1", handedOver[0]);
  if (interfaceAddress != "127.0.0.1") open(interface_, wording.interface, interfaceAddress, handedOver[1]);
}

std::string ListenerPair::Taken(const std::string& interfaceAddress, int32_t port) {
  std::string why = Acceptor::Taken("127.0.0.1", port);
  if (why.empty() && interfaceAddress != "127.0.0.1") why = Acceptor::Taken(interfaceAddress, port);
  return why;
}

void ListenerPair::Adopt(std::array<int, 2> handed, Options options, std::function<void(Socket::Handle)> accept) {
  for (auto [listener, fd] : {std::pair{&local_, handed[0]}, std::pair{&interface_, handed[1]}}) {
    if (fd < 0) continue;
    *listener = std::make_unique<Acceptor>();
    (*listener)->OnAccept = accept;
    (*listener)->Adopt(fd, options.noDelay, options.keepAliveSeconds);
  }
}

std::array<int, 2> ListenerPair::Descriptors() const {
  return {local_ ? local_->Descriptor() : -1, interface_ ? interface_->Descriptor() : -1};
}

void ListenerPair::Save(SnapshotWriter& out) const {
  for (const int fd : Descriptors()) out.Descriptor(fd);
}

std::array<int, 2> ListenerPair::Handed(SnapshotReader& in) {
  std::array<int, 2> handed{-1, -1};
  // Reads in the order Save wrote, -1 entries included.
  for (int& fd : handed) fd = in.Descriptor();
  return handed;
}

bool ListenerPair::Listening() const {
  // An absent interface_ is fine, an absent local_ is not.
  return local_ && local_->Listening() && (!interface_ || interface_->Listening());
}

void ListenerPair::Close() {
  // Each close has its own Ignore, so a failure on the first still lets the second close.
  for (std::unique_ptr<Acceptor>* listener : {&local_, &interface_})
    Ignore([&] {
      if (*listener) (*listener)->Close();
    });
}

}  // namespace quillmark
