// What a live upgrade carries of the host side: the listeners, and each link
// with its unsent output and the frame it had half received.

#include <unordered_map>

#include "common/Snapshot.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Host.h"

namespace quillmark {

namespace {
int64_t Milliseconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}
}  // namespace

bool Host::CanHandOver() const { return mobjSocket && mobjSocket->HandOver().has_value(); }

void Host::Save(SnapshotWriter& out) const {
  const std::optional<StreamHandOver> link = mobjSocket->HandOver();
  out.Descriptor(link->descriptor);
  out.Text(link->unsent);
  out.Text(remoteAddress_);
  out.Text(frames_.Tail());
  out.Int(Milliseconds(connectedAt_));
}

void Host::Resume(ProcessTrace* processTrace, const ObjectTrace& objectTrace, SnapshotReader& in, Base* base) {
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Host");
  error_ = trace_.ErrorObject();
  base_ = base;
  const int fd = in.Descriptor();
  const std::string unsent = in.Text();
  mobjSocket = std::make_unique<Socket>();
  mobjSocket->Adopt(fd, unsent);
  std::weak_ptr<Host> self = weak_from_this();
  mobjSocket->OnReceive = [self] {
    if (auto host = self.lock()) host->mobjSocket_Receive();
  };
  mobjSocket->OnClose = [self] {
    if (auto host = self.lock()) host->mobjSocket_Close();
  };
  remoteAddress_ = in.Text();
  frames_.Resume(in.Text());
  connectedAt_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(in.Int()));
}

std::function<int64_t(const IHost*)> Base::Save(SnapshotWriter& out) {
  listeners_.Save(out);
  std::vector<std::shared_ptr<Host>> links;
  for (std::shared_ptr<Host>& host : HostLinks())
    if (host->CanHandOver()) links.push_back(host);
  out.Int(static_cast<int64_t>(links.size()));
  std::unordered_map<const IHost*, int64_t> index;
  for (std::shared_ptr<Host>& host : links) {
    index[host.get()] = static_cast<int64_t>(index.size());
    host->Save(out);
  }
  return [index = std::move(index)](const IHost* host) -> int64_t {
    auto found = index.find(host);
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
    hosts_.Add("Key" + host->RemoteAddress(), host);
    links.push_back(host);
  }
  return [links = std::move(links)](int64_t i) -> std::shared_ptr<IHost> {
    return i >= 0 && static_cast<size_t>(i) < links.size() ? links[static_cast<size_t>(i)] : nullptr;
  };
}

}  // namespace quillmark
