/*
 * Sends a last screen on a connection and closes it when the socket reports the send done. Start
 * ties the object to itself through self_, and Close hands that reference to the event loop, so
 * the object outlives the callback it may be running in.
 */
#include "net/Refusal.h"

#include "common/EventLoop.h"
#include "common/Metrics.h"
#include "common/Trap.h"
#include "net/TelnetCommandFilter.h"

namespace quillmark {

Refusal::Refusal(std::shared_ptr<Socket> socket, const ObjectTrace& trace)
    : socket_(std::move(socket)), trace_(trace) {}

std::weak_ptr<Refusal> Refusal::Start(std::shared_ptr<Socket> socket, const ObjectTrace& trace,
                                      const std::string& screen, bool negotiate) {
  auto refusal = std::make_shared<Refusal>(std::move(socket), trace);
  refusal->self_ = refusal;
  Refusal* self = refusal.get();
  refusal->socket_->OnDone = [self](Socket::Method lastMethod) { self->mobjSocket_Done(lastMethod); };
  try {
    if (negotiate) refusal->socket_->Send(TelnetCommandFilter::kOffer);
    refusal->socket_->Send(screen);
  } catch (...) {
    // The caller answers the connection that failed.
    refusal->socket_->OnDone = nullptr;
    // Breaks the cycle, so the object is freed as the exception leaves.
    refusal->self_.reset();
    throw;
  }
  Counters().bytesToTerminals += screen.size();
  return refusal;
}

void Refusal::mobjSocket_Done(Socket::Method lastMethod) {
  if (lastMethod == Socket::Method::Send) Close();
}

void Refusal::Close(bool traced) {
  // An empty self_ means that Close has already run, so a second call does nothing.
  if (!self_) return;
  if (traced) trace_.WriteTrace(1, "CloseSocket", "Closing socket.");
  Ignore([&] {
    socket_->OnDone = nullptr;
    if (socket_->State() == Socket::State::Connected) socket_->Close();
  });
  // This may run inside the socket's own completion.
  asio::post(EventLoop(), [keep = std::move(self_)] {});
}

}  // namespace quillmark
