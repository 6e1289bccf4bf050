#include "net/TlsListener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>

#include "common/Metrics.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/SecureFiles.h"
#include "net/Sessions.h"
#include "link/TlsLink.h"

namespace quillmark {

TlsListener::TlsListener(const ObjectTrace& trace, const Config& config, Sessions& sessions)
    : HandshakeListener(trace, {"tls", "TLS", "TlsAccept", "TlsHandshake"}, Counters().tlsHandshakeFailures),
      config_(config),
      sessions_(sessions) {}

// OpenSSL keeps the context while a link holds it: the links end after it.
TlsListener::~TlsListener() = default;

void TlsListener::Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // An idle link keeps no record buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 0);
  LoadTlsFiles(*context, config_, [this](const Error& e) {
    error_.Capture(e);
    error_.Report(false, 1, e.Number(), "Listen");
  });
  if (!config_.TlsClientCA.empty())
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  context_ = std::move(context);

  Open(interfaceAddress, {config_.TlsPort, config_.TcpNoDelayEnabled, config_.KeepAliveSeconds}, handedOver);
}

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
  sessions_.NewLink(link, {"tls", subject, 0, 0});
}

}  // namespace quillmark
