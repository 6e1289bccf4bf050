#include "net/TlsListener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>

#include "common/Metrics.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/SecureFiles.h"
#include "net/Sessions.h"
#include "link/TlsLink.h"

namespace quillmark {

TlsListener::TlsListener(const ObjectTrace& trace, const Config& config, Sessions& sessions)
    : SecureListener(trace, {Transport::Tls, "TLS", "TlsAccept", "TlsHandshake"}, Counters().tlsHandshakeFailures,
                     &Config::TlsPort, config, sessions) {}

// OpenSSL keeps the context while a link holds it: the links end after it.
TlsListener::~TlsListener() = default;

void TlsListener::ReadFiles() {
  context_ = MakeTlsContext(config_, [this](const Error& e) {
    error_.Capture(e);
    error_.Report(false, 1, e.Number(), "Listen");
  });
}

void TlsListener::Context(std::unique_ptr<asio::ssl::context> context) { context_ = std::move(context); }

std::unique_ptr<LinkTransport> TlsListener::MakeTransport() { return std::make_unique<TlsLink>(*context_); }

void TlsListener::LinkUp(const std::shared_ptr<LinkPump>& link) {
  const auto& tls = static_cast<const TlsLink&>(link->Below());
  const std::string subject = config_.TlsClientCA.empty() ? std::string() : tls.PeerSubject();
  if (subject.empty())
    trace_.WriteTrace(1, "TlsHandshake", "Terminal link: tls from ", link->RemoteAddress(), ", ", tls.Version(), " ",
                      tls.Cipher());
  else
    trace_.WriteTrace(1, "TlsHandshake", "Terminal link: tls from ", link->RemoteAddress(), ", ", tls.Version(), " ",
                      tls.Cipher(), ", certificate ", subject);
  sessions_.NewLink(link, {Transport::Tls, subject, 0, 0});
}

}  // namespace quillmark
