// What a live upgrade carries of the host side: the listeners, and each link
// with its unsent output and the frame it had half received.

#include <unordered_map>

#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Host.h"

namespace quillmark {

bool Host::CanHandOver() const { return mobjSocket && mobjSocket->HandOver().has_value(); }

void Host::Carry(SnapshotCarrier& carry) {
  StreamHandOver link = carry.Saving() ? *mobjSocket->HandOver() : StreamHandOver{};
  carry.Descriptor(link.descriptor);
  carry(link.unsent);
  // The two calls above have filled `link` by now; a socket built before them would adopt an empty
  // hand-over.
  if (carry.Restoring()) {
    mobjSocket = std::make_unique<Socket>();
    mobjSocket->Adopt(link.descriptor, link.unsent);
    std::weak_ptr<Host> self = weak_from_this();
    mobjSocket->OnReceive = [self] {
      if (auto host = self.lock()) host->mobjSocket_Receive();
    };
    mobjSocket->OnClose = [self] {
      if (auto host = self.lock()) host->mobjSocket_Close();
    };
  }
  carry(remoteAddress_);
  std::string tail = frames_.Tail();
  carry(tail);
  if (carry.Restoring()) frames_.Resume(std::move(tail));
  carry.Time(connectedAt_);
}

void Host::Resume(ProcessTrace* processTrace, const ObjectTrace& objectTrace, SnapshotReader& in, Base* base) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Host");
  error_ = trace_.ErrorObject();
  base_ = base;
  SnapshotCarrier carry(in);
  // Carry attaches handlers through weak_from_this, so a shared_ptr must own the host before
  // Resume is called.
  Carry(carry);
}

// Writes the listeners, the number of links, then each link; Restore reads in the same order. The
// returned function turns a link into its position, so that a session can be stored with a number
// instead of a pointer.
std::function<int64_t(const IHost*)> Base::Save(SnapshotWriter& out) {
  listeners_.Save(out);
  std::vector<std::shared_ptr<Host>> links;
  // Links that cannot be handed over are left out before the count is written, so the count
  // matches the records that follow.
  for (std::shared_ptr<Host>& host : HostLinks())
    if (host->CanHandOver()) links.push_back(host);
  out.Int(static_cast<int64_t>(links.size()));
  std::unordered_map<const IHost*, int64_t> index;
  SnapshotCarrier carry(out);
  for (std::shared_ptr<Host>& host : links) {
    // The right side is evaluated before the new entry is inserted, so the first link gets 0 and
    // the second 1.
    index[host.get()] = static_cast<int64_t>(index.size());
    host->Carry(carry);
  }
  return [index = std::move(index)](const IHost* host) -> int64_t {
    auto found = index.find(host);
    // A null host or a link left out above gives -1, which Restore's function turns back into
    // nullptr.
    return found == index.end() ? -1 : found->second;
  };
}

std::function<std::shared_ptr<IHost>(int64_t)> Base::Restore(SnapshotReader& in) {
  listeners_.Adopt(ListenerPair::Handed(in), HostOptions(),
                   [this](Socket::Handle handle) { AcceptHost(std::move(handle)); });
  std::vector<std::shared_ptr<IHost>> links;
  for (int64_t n = in.Int(); n > 0; --n) {
    auto host = std::make_shared<Host>();
    host->Resume(processTrace_, trace_, in, this);
    // The key needs the remote address, which is known only once Resume has read it.
    hosts_.Add("Key" + host->RemoteAddress(), host);
    links.push_back(host);
  }
  // The positions match Save's because links are read in the order written. The function shares
  // ownership of the restored links for as long as it exists.
  return [links = std::move(links)](int64_t i) -> std::shared_ptr<IHost> {
    return i >= 0 && static_cast<size_t>(i) < links.size() ? links[static_cast<size_t>(i)] : nullptr;
  };
}

}  // namespace quillmark
