#pragma once
// The keys of the SSH listener: the host key (made when missing, never
// replaced) and the terminals' keys of the authorized_keys file, each with
// the terminal IDs it may take.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct ssh_key_struct;

namespace quillmark {

// An OpenSSH "SHA256:..." fingerprint of a public key.
std::string KeyFingerprint(ssh_key_struct* key);

struct SshKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

// The host key at `path`: read, or when there is no file, an Ed25519 key
// made there (mode 0600, its folder 0700) and `created` set. Fails, naming
// the file and the reason, for a key that exists but cannot be read.
SshKey LoadHostKey(const std::string& path, bool& created);

class AuthorizedKeys {
 public:
  struct Entry {
    int32_t firstId = 0, lastId = 0;  // one ID: a device; more: a shared key
    int line = 0;
  };

  // Reads the file; a line that is not a key or has no usable terminal-ids
  // is reported through `skipped` and left out. Fails, naming the file and
  // the reason, when the file cannot be read.
  static AuthorizedKeys Read(const std::string& path, const std::function<void(const std::string&)>& skipped);
  // One line's key and IDs; nullopt-like false when the line is left out
  // (`why` says why; empty for a blank or comment line).
  static bool ParseLine(std::string_view line, std::string& fingerprint, Entry& entry, std::string& why);

  // The entry of the key with `fingerprint`; nullptr when it is not in the file.
  const Entry* Find(const std::string& fingerprint) const;
  // The first line whose IDs hold `id`; nullptr when no key names it.
  const Entry* Naming(int32_t id) const;
  size_t Size() const { return keys_.size(); }
  // Every key's entry by fingerprint, in no order.
  const std::unordered_map<std::string, Entry>& Entries() const { return keys_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unordered_map<std::string, Entry> keys_;
};

}  // namespace quillmark
