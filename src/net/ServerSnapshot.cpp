// A live upgrade of the server: its telnet listeners, then the host side,
// then the sessions (which name their host links by index).

#include "common/Snapshot.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"

namespace quillmark {

Server::HandOverCount Server::Save(SnapshotWriter& out) {
  out.Descriptor(mobjLocalSocket ? mobjLocalSocket->ListenerDescriptor() : -1);
  out.Descriptor(mobjSocket ? mobjSocket->ListenerDescriptor() : -1);
  out.Bool(base_ != nullptr);
  HandOverCount count;
  if (!base_) return count;
  const auto hostIndex = base_->Save(out);
  count.hostLinks = base_->HostCount();
  const Sessions::HandOverCount sessions = sessions_->Save(out, hostIndex);
  count.sessions = sessions.sessions;
  count.terminalLinks = sessions.links;
  return count;
}

Server::HandOverCount Server::Resume(SnapshotReader& in) {
  for (std::unique_ptr<Socket>* listener : {&mobjLocalSocket, &mobjSocket}) {
    const int fd = in.Descriptor();
    if (fd < 0) continue;
    *listener = std::make_unique<Socket>();
    (*listener)->OnAccept = [this](Socket::Handle handle) {
      Trap(error_, "mobjSocket_Accept", Code::Own, Pass::Off, [&] { sessions_->NewSession(std::move(handle)); });
    };
    (*listener)->AdoptListener(fd, config_->TcpNoDelayEnabled, config_->KeepAliveSeconds);
  }
  HandOverCount count;
  if (!in.Bool()) return count;
  base_ = std::make_unique<quillmark::Base>();
  base_->Initialize(processTrace_, trace_, config_.get(), &sessions_->Registry());
  quillmark::Base& base = *base_;
  sessions_->Attach({[&base](int32_t id) { base.TerminalInitialized(id); },
                     [&base](int32_t id) { base.TerminalTerminated(id); }});
  const auto hostAt = base_->Restore(in);
  count.hostLinks = base_->HostCount();
  const Sessions::HandOverCount sessions = sessions_->Restore(in, hostAt);
  count.sessions = sessions.sessions;
  count.terminalLinks = sessions.links;
  return count;
}

}  // namespace quillmark
