#pragma once
// The files the TLS and SSH listeners read (certificate, key, CA, host key,
// key file), read one way for the listeners and for `quillmark --check`, so
// that both say the same about every one of them.

#include <functional>
#include <memory>

#include "config/Config.h"
#include "link/SshKeys.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmark {

class Error;
using ErrorSink = std::function<void(const Error&)>;

// Loads the TlsCertificate, TlsKey and TlsClientCA files into `context`,
// each read as a regular file. Every file is tried: each problem but the
// last goes to `earlier`, the last is thrown (the listener is not opened).
void LoadTlsFiles(boost::asio::ssl::context& context, const Config& config, const ErrorSink& earlier);

struct SshFiles {
  std::shared_ptr<const AuthorizedKeys> keys;
  SshKey hostKey;
  bool created = false;  // the host key was made now
};
// Reads the key file (a line that is left out is an error to `problems`,
// each map range that shares IDs with a key line a warning) and the host
// key, made when missing if `create` and the key file could be read. As
// above, every problem of the two files but the last goes to `earlier` and
// the last is thrown.
SshFiles LoadSshFiles(const Config& config, bool create, const ProblemSink& problems, const ErrorSink& earlier);

// The TLS listener's context: its protocol options and the files above,
// the terminals' certificates asked for when TlsClientCA is set. Fails as
// LoadTlsFiles does.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const Config& config, const ErrorSink& earlier);

// What the TLS and SSH listeners the settings open would read: every
// problem in the listeners' words to `report`, nothing made. A file that
// cannot be used leaves its part empty.
struct SecureFilesRead {
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<const AuthorizedKeys> keys;
};
SecureFilesRead ReadSecureFiles(const Config& config, const ProblemSink& report);

// For `quillmark --check`: ReadSecureFiles, with what it read left unused.
void CheckSecureFiles(const Config& config, const ProblemSink& report);

}  // namespace quillmark
