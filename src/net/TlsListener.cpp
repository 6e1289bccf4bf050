#include "net/TlsListener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// The chain's own checks, the purpose's among them; then the terminal's
// certificate itself must be neither a CA's nor the server's.
int FitForClient(int preverified, X509_STORE_CTX* store) {
  if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  X509* presented = X509_STORE_CTX_get_current_cert(store);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* own = ssl ? SSL_get_certificate(ssl) : nullptr;
  if (X509_check_ca(presented) != 0 || (own && X509_cmp(presented, own) == 0)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  return 1;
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
    : HandshakeListener(trace, {"tls", "TLS", "TlsAccept", "TlsHandshake"}, Counters().tlsHandshakeFailures,
                        std::chrono::seconds(config.HandshakeSeconds)),
      config_(config),
      sessions_(sessions) {}

TlsListener::~TlsListener() {
  Terminate();
  CloseAll();
}

void TlsListener::Listen(const std::string& interfaceAddress, std::array<int, 2> handedOver) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2 with forward secrecy and AEAD only (TLS 1.3's suites are all so).
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    throw Error(ErrorNumber::InvalidArgument, "The TLS listener cannot set its ciphers");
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
    // A certificate made for something else (a CA's, a server's, this
    // server's own) is no terminal's.
    SSL_CTX_set_purpose(native, X509_PURPOSE_SSL_CLIENT);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &FitForClient);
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
