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

// For `quillmark --check`: every problem of the files of the TLS and SSH
// listeners the settings open, in the listeners' words; nothing is made.
void CheckSecureFiles(const Config& config, const ProblemSink& report);

}  // namespace quillmark
