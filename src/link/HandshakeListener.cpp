#include "link/HandshakeListener.h"

#include "common/EventLoop.h"
#include "common/Trap.h"

namespace quillmark {

HandshakeListener::HandshakeListener(const ObjectTrace& trace, std::string_view transport,
                                     std::string_view acceptSource)
    : trace_(trace), error_(trace.ErrorObject()), transport_(transport), acceptSource_(acceptSource) {}

HandshakeListener::~HandshakeListener() { Terminate(); }

void HandshakeListener::Open(std::string_view what, const std::string& interfaceAddress,
                             ListenerPair::Options options, Make make, Finished finished,
                             std::array<int, 2> handedOver) {
  make_ = std::move(make);
  finished_ = std::move(finished);
  listening_ = "Listening for " + std::string(what) + " terminals on ";
  listeners_.Open(trace_, {listening_, listening_}, interfaceAddress, options,
                  [this](Socket::Handle handle) {
                    Trap(error_, acceptSource_, Code::Own, Pass::Off, [&] { Accept(std::move(handle)); });
                  },
                  handedOver);
}

void HandshakeListener::Accept(Socket::Handle handle) {
  auto link = std::make_shared<LinkPump>(std::move(handle), make_());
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
  finished_(link, result);
}

void HandshakeListener::Terminate() {
  listeners_.Close();
  auto handshakes = std::move(handshakes_);
  handshakes_.clear();
  for (auto& handshake : handshakes) Ignore([&] { handshake.second->Close(); });
}

void HandshakeListener::CloseAll() { LinkPump::CloseAll(transport_); }

}  // namespace quillmark
