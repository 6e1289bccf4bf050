/*
 * Builds the TLS context and reads the SSH keys from the configured files, gathering the problems
 * instead of stopping at the first. LoadPem and the two loaders put their failures into a Problems
 * object, which passes on the earlier ones and throws the last at the end. MakeTlsContext sets the
 * protocol rules, calls LoadTlsFiles and adds the client certificate check when a CA is
 * configured. ReadSecureFiles runs both paths for the ports that are set and turns thrown errors
 * into reports, and CheckSecureFiles keeps just those reports.
 */
#include "net/SecureFiles.h"

#include <sys/stat.h>

#include <boost/asio/ssl.hpp>
#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/Error.h"
#include "common/RegularFile.h"

namespace quillmark {

namespace {

// Throws the last problem after handing the others on.
class Problems {
 public:
  // Only a reference to the sink is kept, so the sink must outlive this object. It may be empty;
  // earlier problems are then dropped.
  explicit Problems(const ErrorSink& earlier) : earlier_(earlier) {}
  // With problems A, B and C, adding B hands on A, adding C hands on B, and ThrowLast throws C.
  // Each one is thus told once and in order.
  void Add(const Error& e) {
    if (last_ && earlier_) earlier_(*last_);
    last_ = e;
  }
  bool Any() const { return last_.has_value(); }
  void ThrowLast() {
    if (last_) throw *last_;
  }

 private:
  const ErrorSink& earlier_;
  std::optional<Error> last_;
};

// One PEM file: false, with the problem added, when it cannot be used.
bool LoadPem(const std::string& what, const std::string& path, const char* holds, Problems& problems,
             const std::function<void(boost::asio::const_buffer)>& load) {
  auto problem = [&](const std::string& reason) {
    problems.Add(Error(ErrorNumber::InvalidArgument,
                       "The " + what + " file " + path + " cannot be read (" + reason + "): the TLS listener is not opened"));
    return false;
  };
  std::string text, why;
  if (!RegularFile::Read(path, RegularFile::kLimit, text, why)) return problem(why);
  // OpenSSL queues errors per thread; clearing the queue keeps an older error from being taken for
  // this file's.
  ERR_clear_error();
  try {
    load(boost::asio::buffer(text));
  } catch (const boost::system::system_error& e) {
    std::fill(text.begin(), text.end(), '\0');
    ERR_clear_error();
    const std::string reason = e.code().message();
    return problem(std::string("it does not hold ") + holds +
                   (reason.empty() || reason == "Success" ? std::string() : ": " + reason));
  }
  std::fill(text.begin(), text.end(), '\0');
  return true;
}

}  // namespace

void LoadTlsFiles(boost::asio::ssl::context& context, const Config& config, const ErrorSink& earlier) {
  namespace ssl = boost::asio::ssl;
  Problems problems(earlier);
  bool pair = true;
  // The certificate comes first because OpenSSL compares a key with the certificate already in the
  // context, which is what makes the mismatch case below possible.
  for (const auto& [what, path] : {std::pair<const char*, const std::string&>{"TlsCertificate", config.TlsCertificate},
                                   {"TlsKey", config.TlsKey}}) {
    if (path.empty()) {
      problems.Add(Error(ErrorNumber::InvalidArgument, std::string(what) + " is not set: the TLS listener is not opened"));
      pair = false;
      continue;
    }
    const bool key = what == std::string_view("TlsKey");
    // LoadPem stands to the left of && so that the key file is still tried after the certificate
    // has failed.
    pair = LoadPem(what, path, key ? "a PEM private key" : "a PEM certificate", problems, [&](boost::asio::const_buffer pem) {
             if (!key) return context.use_certificate_chain(pem);
             try {
               context.use_private_key(pem, ssl::context::pem);
             } catch (const boost::system::system_error& e) {
               // A key that is read but not the certificate's is told as such below.
               if (ERR_GET_REASON(static_cast<unsigned long>(e.code().value())) != X509_R_KEY_VALUES_MISMATCH) throw;
               ERR_clear_error();
             }
           }) && pair;
  }
  // Runs only when both files loaded, so an unreadable file is not also reported as a mismatch. A
  // mismatch swallowed in the loader above leaves `pair` true and is reported here, with both file
  // names.
  if (pair && SSL_CTX_check_private_key(context.native_handle()) != 1) {
    ERR_clear_error();
    problems.Add(Error(ErrorNumber::InvalidArgument, "The TlsKey file " + config.TlsKey + " does not match the TlsCertificate " +
                                                         config.TlsCertificate + ": the TLS listener is not opened"));
  }
  if (!config.TlsClientCA.empty())
    LoadPem("TlsClientCA", config.TlsClientCA, "PEM CA certificates", problems,
            [&](boost::asio::const_buffer pem) { context.add_certificate_authority(pem); });
  problems.ThrowLast();
}

SshFiles LoadSshFiles(const Config& config, bool create, const ProblemSink& report, const ErrorSink& earlier) {
  Problems problems(earlier);
  SshFiles files;
  try {
    // Lines that are left out go to `report` and do not fail the read; just a thrown error counts
    // as a problem and leaves files.keys null.
    files.keys = std::make_shared<const AuthorizedKeys>(
        AuthorizedKeys::Read(config.SshAuthorizedKeys, [&](const std::string& why) {
          if (report) report({false, static_cast<int>(ErrorNumber::InvalidArgument), "SSH key file " + why});
        }));
  } catch (const Error& e) {
    problems.Add(e);
  }
  if (files.keys && report) {
    // The entries come by fingerprint, so they are sorted by line number to give the warnings in
    // the order of the key file.
    std::vector<std::pair<int, AuthorizedKeys::Entry>> lines;
    for (const auto& [fingerprint, entry] : files.keys->Entries()) lines.emplace_back(entry.line, entry);
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [line, entry] : lines)
      for (const Config::MapEntry& e : config.Map()) {
        // The overlap of two inclusive ranges: key IDs 10-20 and map IDs 15-30 share 15-20, while
        // 10-12 and 15-30 give from 15 and to 12, which means none.
        const int32_t from = std::max(entry.firstId, e.FirstID), to = std::min(entry.lastId, e.LastID);
        if (from > to) continue;
        const std::string named = entry.firstId == entry.lastId
                                      ? std::to_string(entry.firstId)
                                      : std::to_string(entry.firstId) + "-" + std::to_string(entry.lastId);
        const std::string shared = from == to ? "ID " + std::to_string(from) + ": it is"
                                              : "IDs " + std::to_string(from) + "-" + std::to_string(to) + ": they are";
        report({true, static_cast<int>(ErrorNumber::InvalidArgument),
                (e.Line ? "line " + std::to_string(e.Line) + ": " : std::string()) + e.Key + " and SSH key file " +
                    config.SshAuthorizedKeys + " line " + std::to_string(line) + " (terminal-ids \"" + named +
                    "\") share " + shared + " given only to the key, never by address"});
      }
  }
  // A listener that stays closed makes no host key.
  struct stat st {};
  // Only ENOENT counts as missing. After another failure, such as a directory that may not be
  // searched, LoadHostKey still runs, so the problem is reported rather than a new key attempted.
  // lstat does not follow links, so a dangling link counts as existing.
  const bool exists = ::lstat(config.SshHostKey.c_str(), &st) == 0 || errno != ENOENT;
  // A missing host key without `create` is no problem: hostKey then stays as constructed.
  if (exists || (create && files.keys)) {
    try {
      files.hostKey = LoadHostKey(config.SshHostKey, files.created);
    } catch (const Error& e) {
      problems.Add(e);
    }
  }
  problems.ThrowLast();
  return files;
}

namespace {

// This list governs TLS 1.2 only; OpenSSL sets the TLS 1.3 suites through a separate call.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// The chain's own checks, the purpose's among them; then the terminal's
// certificate itself must be neither a CA's nor the server's.
int FitForClient(int preverified, X509_STORE_CTX* store) {
  // OpenSSL calls this for the certificates along the chain, and depth 0 is the peer's own. For
  // the others, and after a failed check, the verdict passes through unchanged, so this function
  // can refuse a certificate but never accept one already refused.
  if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  X509* presented = X509_STORE_CTX_get_current_cert(store);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* own = ssl ? SSL_get_certificate(ssl) : nullptr;
  if (X509_check_ca(presented) != 0 || (own && X509_cmp(presented, own) == 0)) {
    // Without an error set here, the failed verification would carry no matching reason.
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  return 1;
}

}  // namespace

std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const Config& config, const ErrorSink& earlier) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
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
  LoadTlsFiles(*context, config, earlier);
  if (!config.TlsClientCA.empty()) {
    // A certificate made for something else (a CA's, a server's, this
    // server's own) is no terminal's.
    SSL_CTX_set_purpose(native, X509_PURPOSE_SSL_CLIENT);
    // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
    // makes its handshake fail. Without a TlsClientCA no certificate is asked for.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &FitForClient);
  }
  return context;
}

// Each listener has its own try, so a TLS problem does not hide those of SSH. `error` calls
// `report` untested, so `report` must hold a function.
SecureFilesRead ReadSecureFiles(const Config& config, const ProblemSink& report) {
  auto error = [&](const Error& e) { report({false, e.Number(), e.Description()}); };
  SecureFilesRead read;
  if (config.TlsPort != 0) {
    try {
      read.tls = MakeTlsContext(config, error);
    } catch (const Error& e) {
      error(e);
    }
  }
  if (config.SshPort != 0) {
    try {
      // With create false no host key is made, but an existing one is still read: a bad host key
      // is reported and leaves read.keys unset, even when the key file itself was good.
      read.keys = LoadSshFiles(config, false, report, error).keys;
    } catch (const Error& e) {
      error(e);
    }
  }
  return read;
}

void CheckSecureFiles(const Config& config, const ProblemSink& report) { ReadSecureFiles(config, report); }

}  // namespace quillmark
