/*
 * Builds terminals that reach a server on a port over TLS or SSH, plus two helpers that run shell
 * commands. Each constructor packs its arguments into LinkOptions, creates the matching client and
 * hands its ownership to the LinkTerminal base.
 */
#include "e2e/SecureTerminals.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace e2e {

using quillmark::testing::LinkOptions;

namespace {

LinkOptions TlsOptions(const std::string& from, const std::string& certificate, const std::string& key) {
  LinkOptions o;
  o.from = from;
  o.certificate = certificate;
  o.certificateKey = key;
  return o;
}

// Unlike the TLS options, these carry rows and cols, so the SSH client gets the same size as
// LinkTerminal.
LinkOptions SshOptions(const std::string& from, const std::string& keyFile, int rows, int cols,
                       const std::string& user) {
  LinkOptions o;
  o.from = from;
  o.keyFile = keyFile;
  o.user = user;
  o.rows = rows;
  o.cols = cols;
  return o;
}

}  // namespace

TlsTerminal::TlsTerminal(int port, const std::string& from, int rows, int cols, const std::string& certificate,
                         const std::string& key)
    : LinkTerminal(std::make_unique<quillmark::testing::TlsClient>(port, TlsOptions(from, certificate, key)), rows,
                   cols) {}

SshTerminal::SshTerminal(int port, const std::string& from, const std::string& keyFile, int rows, int cols,
                         const std::string& user)
    : LinkTerminal(std::make_unique<quillmark::testing::SshClient>(port, SshOptions(from, keyFile, rows, cols, user)),
                   rows, cols) {}

// True only for exit status 0; the command's output is discarded, so callers learn nothing else.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the fingerprint with its "SHA256:" prefix, or "" if the pipe can't be opened or the
// first output line has no such prefix.
std::string PublicKeyFingerprint(const std::string& publicKeyFile) {
  std::string out;
  if (FILE* p = ::popen(("ssh-keygen -l -E sha256 -f '" + publicKeyFile + "'").c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, p)) out = line;
    ::pclose(p);
  }
  // "256 SHA256:xxxx comment (ED25519)"
  const size_t start = out.find("SHA256:");
  if (start == std::string::npos) return "";
  // For "256 SHA256:abc me (ED25519)", start is 4 and the next space is at 14, giving the 10
  // characters "SHA256:abc".
  return out.substr(start, out.find(' ', start) - start);
}

}  // namespace e2e
