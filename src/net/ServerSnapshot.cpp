// A live upgrade of the server: its telnet listeners, then the host side,
// then the sessions (which name their host links by index).

#include <unistd.h>

#include <array>
#include <utility>

#include "common/Snapshot.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Server.h"
#include "net/Sessions.h"
#include "net/SshListener.h"
#include "net/TlsListener.h"

namespace quillmark {

Server::HandOverCount Server::Save(SnapshotWriter& out) {
  telnet_.Save(out);
  // The TLS and SSH listeners hold no library state: they are handed over,
  // each with its port, so a successor whose settings moved it opens anew.
  const std::array<int, 2> none{-1, -1};
  const std::array<int, 2> tls = tls_ ? tls_->ListenerDescriptors() : none;
  const std::array<int, 2> ssh = ssh_ ? ssh_->ListenerDescriptors() : none;
  out.Int(config_->TlsPort);
  for (const int fd : tls) out.Descriptor(fd);
  out.Int(config_->SshPort);
  for (const int fd : ssh) out.Descriptor(fd);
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
  telnet_.Adopt(ListenerPair::Handed(in), TelnetOptions(),
                [this](Socket::Handle handle) { AcceptTelnet(std::move(handle)); });
  std::array<int, 4> secure{-1, -1, -1, -1};
  const int64_t tlsPort = in.Int();
  secure[0] = in.Descriptor(), secure[1] = in.Descriptor();
  const int64_t sshPort = in.Int();
  secure[2] = in.Descriptor(), secure[3] = in.Descriptor();
  const auto keepIf = [&](bool same, int from) {
    if (same) return;
    for (int i = from; i < from + 2; ++i)
      if (secure[i] >= 0) ::close(std::exchange(secure[i], -1));
  };
  keepIf(tlsPort == config_->TlsPort, 0);
  keepIf(sshPort == config_->SshPort, 2);
  HandOverCount count;
  if (!in.Bool()) {
    for (const int fd : secure)
      if (fd >= 0) ::close(fd);
    return count;
  }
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
  ListenForSecureTerminals(secure);
  return count;
}

}  // namespace quillmark
