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

HandOverCount Server::Save(SnapshotWriter& out) {
  telnet_.Save(out);
  // The TLS and SSH listeners hold no library state: they are handed over,
  // each with its port, so a successor whose settings moved it opens anew.
  const ListenerPair none;
  out.Int(config_->TlsPort);
  (tls_ ? tls_->Listeners() : none).Save(out);
  out.Int(config_->SshPort);
  (ssh_ ? ssh_->Listeners() : none).Save(out);
  out.Bool(base_ != nullptr);
  HandOverCount count;
  if (!base_) return count;
  const auto hostIndex = base_->Save(out);
  count.hostLinks = base_->HostCount();
  sessions_->Save(out, hostIndex, count);
  return count;
}

HandOverCount Server::Resume(SnapshotReader& in) {
  telnet_.Adopt(ListenerPair::Handed(in), TelnetOptions(),
                [this](Socket::Handle handle) { AcceptTelnet(std::move(handle)); });
  const int64_t tlsPort = in.Int();
  const std::array<int, 2> tls = ListenerPair::Handed(in);
  const int64_t sshPort = in.Int();
  const std::array<int, 2> ssh = ListenerPair::Handed(in);
  std::array<int, 4> secure{tls[0], tls[1], ssh[0], ssh[1]};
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
  sessions_->Restore(in, hostAt, count);
  ListenForSecureTerminals(secure);
  return count;
}

}  // namespace quillmark
