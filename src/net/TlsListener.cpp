#include "net/TlsListener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/Metrics.h"
#include "common/Trap.h"
#include "config/Config.h"
#include "net/Sessions.h"
#include "link/TlsLink.h"

namespace quillmark {

namespace {

// The reason OpenSSL gives, or the file's own when it cannot be opened.
std::string FileReason(const std::string& path) {
  std::ifstream probe(path);
  if (!probe) return std::strerror(errno);
  const unsigned long code = ERR_peek_last_error();
  char text[256] = "it is not a PEM file of the right kind";
  if (code) ERR_error_string_n(code, text, sizeof text);
  return text;
}

void Load(const std::string& what, const std::string& path, const std::function<void()>& load) {
  if (path.empty()) throw Error(ErrorNumber::InvalidArgument, what + " is not set: the TLS listener is not opened");
  ERR_clear_error();
  try {
    load();
  } catch (const std::exception&) {
    const std::string reason = FileReason(path);
    ERR_clear_error();
    throw Error(ErrorNumber::InvalidArgument,
                "The " + what + " file " + path + " cannot be read (" + reason + "): the TLS listener is not opened");
  }
}

}  // namespace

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
  Load("TlsCertificate", config_.TlsCertificate, [&] { context->use_certificate_chain_file(config_.TlsCertificate); });
  Load("TlsKey", config_.TlsKey, [&] { context->use_private_key_file(config_.TlsKey, asio::ssl::context::pem); });
  if (SSL_CTX_check_private_key(native) != 1)
    throw Error(ErrorNumber::InvalidArgument, "The TlsKey file " + config_.TlsKey + " does not match the TlsCertificate " +
                                                  config_.TlsCertificate + ": the TLS listener is not opened");
  if (!config_.TlsClientCA.empty()) {
    Load("TlsClientCA", config_.TlsClientCA, [&] { context->load_verify_file(config_.TlsClientCA); });
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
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
