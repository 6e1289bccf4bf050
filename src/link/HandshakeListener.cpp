#include "link/HandshakeListener.h"

#include "common/EventLoop.h"
#include "common/Trap.h"

namespace quillmark {

HandshakeListener::HandshakeListener(const ObjectTrace& trace, Names names, uint64_t& failures)
    : trace_(trace), error_(trace.ErrorObject()), names_(names), failures_(failures) {}

HandshakeListener::~HandshakeListener() { CloseAll(); }

void HandshakeListener::Open(const std::string& interfaceAddress, ListenerPair::Options options,
                             std::array<int, 2> handedOver) {
  const std::string listening = "Listening for " + std::string(names_.what) + " terminals on ";
  listeners_.Open(trace_, {listening, listening}, interfaceAddress, options,
                  [this](Socket::Handle handle) {
                    Trap(error_, names_.accept, Code::Own, Pass::Off, [&] { Accept(std::move(handle)); });
                  },
                  handedOver);
}

void HandshakeListener::Accept(Socket::Handle handle) {
  auto link = std::make_shared<LinkPump>(std::move(handle), MakeTransport());
  LinkPump* key = link.get();
  handshakes_.emplace(key, link);
  link->Handshake(kHandshakeLimit, [this, key](const HandshakeResult& result) { Handshaken(key, result); });
}

void HandshakeListener::Handshaken(LinkPump* key, const HandshakeResult& result) {
  const auto found = handshakes_.find(key);
  if (found == handshakes_.end()) return;
  std::shared_ptr<LinkPump> link = std::move(found->second);
  handshakes_.erase(found);
  // The link's own step is still running: it goes after it.
  asio::post(EventLoop(), [keep = link] {});
  if (result.Up()) return LinkUp(link);
  ++failures_;
  trace_.WriteTrace(1, names_.handshake, "Terminal link refused: ", names_.transport, " from ", link->RemoteAddress(),
                    ": ", result.detail);
}

void HandshakeListener::Terminate() {
  listeners_.Close();
  auto handshakes = std::move(handshakes_);
  handshakes_.clear();
  for (auto& handshake : handshakes) Ignore([&] { handshake.second->Close(); });
}

void HandshakeListener::CloseAll() {
  Terminate();
  LinkPump::CloseAll(names_.transport);
}

}  // namespace quillmark
