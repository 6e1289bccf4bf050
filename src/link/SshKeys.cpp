/*
 * Makes or loads the server's private host key and turns an authorized_keys text into a table from
 * key fingerprint to terminal ID range. LoadHostKey generates a key only when stat finds nothing
 * at the path, and the new file is put in place by a link that cannot overwrite.
 * AuthorizedKeys::Read cuts the text into lines and hands each to ParseLine, which splits off the
 * words, has libssh decode the key and takes the range from the options. The fingerprint text from
 * KeyFingerprint is the table's key, so a lookup must use text made the same way.
 */
#include "link/SshKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "common/Error.h"
#include "common/RegularFile.h"

namespace quillmark {

void SshKeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

// Returns an empty string when libssh cannot hash or format the key. ParseLine refuses an empty
// result, so the table holds no entry under one and a failed fingerprint matches nothing.
std::string KeyFingerprint(ssh_key_struct* key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  // The text is a separate allocation, so the hash can go before the null check and is freed on
  // both paths.
  ssh_clean_pubkey_hash(&hash);
  if (!text) return "";
  std::string fingerprint = text;
  ssh_string_free_char(text);
  return fingerprint;
}

namespace {

Error KeyError(const std::string& path, const std::string& reason) {
  return Error(ErrorNumber::InvalidArgument, "The SSH host key " + path + " " + reason);
}

// Written whole under a new name first, so a failed write leaves no half key.
void WriteNewKey(const std::string& path, const std::string& text) {
  const std::filesystem::path file(path);
  // A bare file name has no parent to make. create_directories returns false for a folder that
  // already exists, so the mode of such a folder is left alone.
  if (file.has_parent_path()) {
    std::error_code ec;
    // A folder made here is the service's own.
    if (std::filesystem::create_directories(file.parent_path(), ec))
      std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
    // One check covers both calls: permissions runs only after a folder was made, and then ec
    // holds its result.
    if (ec) throw KeyError(path, "cannot be created: " + ec.message());
  }
  // The temporary name sits beside the final one because a hard link cannot cross file systems.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw KeyError(path, std::string("cannot be created: ") + std::strerror(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  // link() does not replace: a key that appeared meanwhile stays.
  if (!written || !closed || ::link(temporary.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may set errno itself.
    const int err = errno;
    ::unlink(temporary.c_str());
    throw KeyError(path, std::string("cannot be created: ") + std::strerror(err));
  }
  ::unlink(temporary.c_str());
}

}  // namespace

SshKey LoadHostKey(const std::string& path, bool& created) {
  created = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file leads to a new key. Another failure, such as a folder that may not be
    // searched, must not be taken for absence.
    if (errno != ENOENT) throw KeyError(path, std::string("cannot be read: ") + std::strerror(errno));
    ssh_key made = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &made) != SSH_OK) throw KeyError(path, "could not be made");
    // Owned from here on, so the throws below free the key.
    SshKey key(made);
    char* text = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &text) != SSH_OK)
      throw KeyError(path, "could not be written out");
    std::string pem = text;
    std::memset(text, 0, pem.size());
    ssh_string_free_char(text);
    WriteNewKey(path, pem);
    std::fill(pem.begin(), pem.end(), '\0');
    // Set only once the file is in place; a failed write leaves it false.
    created = true;
    return key;
  }
  std::string text, why;
  if (!RegularFile::Read(path, RegularFile::kLimit, text, why)) throw KeyError(path, "cannot be read: " + why);
  ssh_key read = nullptr;
  const int imported = ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &read);
  std::fill(text.begin(), text.end(), '\0');
  if (imported != SSH_OK)
    throw KeyError(path, "cannot be read: it is not a private key libssh reads (OpenSSH or PEM format, no passphrase)");
  return SshKey(read);
}

namespace {

// Strips a trailing carriage return too, so a line with Windows line ends parses the same. The
// result is a view into the caller's text.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The next word; an options word runs to the first space outside quotes.
std::string_view NextWord(std::string_view& text) {
  // Takes the word off the front of `text`, so calls in a row walk the line. In
  // `terminal-ids="7",command="a b" ssh-ed25519 AAAA` the space between a and b is quoted, so the
  // first word ends after `b"`. An exhausted line gives an empty word.
  text = Trimmed(text);
  size_t end = 0;
  bool quoted = false;
  for (; end < text.size(); ++end) {
    if (text[end] == '"') quoted = !quoted;
    if (!quoted && (text[end] == ' ' || text[end] == '\t')) break;
  }
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// Accepts a whole positive decimal number and nothing else: "12x" stops before the end, "+7" does
// not parse, "0" is not above zero and 2147483648 does not fit.
bool Number(std::string_view text, int32_t& value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && value > 0;
}

// terminal-ids="N" or "N-M" among the comma-separated options.
bool TerminalIds(std::string_view options, int32_t& first, int32_t& last, std::string& why) {
  constexpr std::string_view kName = "terminal-ids=\"";
  size_t at = 0;
  while (at < options.size()) {
    size_t end = at;
    bool quoted = false;
    for (; end < options.size(); ++end) {
      if (options[end] == '"') quoted = !quoted;
      if (!quoted && options[end] == ',') break;
    }
    const std::string_view option = options.substr(at, end - at);
    // Steps over the comma; after the last option this lies past the end and stops the loop.
    at = end + 1;
    // The compared name includes the opening quote, so an unquoted value does not match. The first
    // well-formed terminal-ids option decides, and later ones are not looked at.
    if (option.substr(0, kName.size()) != kName) continue;
    if (option.size() < kName.size() + 1 || option.back() != '"') break;
    const std::string_view ids = option.substr(kName.size(), option.size() - kName.size() - 1);
    // "7-9" splits at 1 into 7 and 9, while "7" fills both ends with 7. "-3" fails on its empty
    // first half, and "9-7" parses but fails the order check below.
    const size_t dash = ids.find('-');
    const bool read = dash == std::string_view::npos
                          ? Number(ids, first) && Number(ids, last)
                          : Number(ids.substr(0, dash), first) && Number(ids.substr(dash + 1), last);
    if (read && first <= last) return true;
    why = "its terminal-ids \"" + std::string(ids) + "\" is not an ID or a range of IDs";
    return false;
  }
  why = "it has no terminal-ids option";
  return false;
}

}  // namespace

bool AuthorizedKeys::ParseLine(std::string_view line, std::string& fingerprint, Entry& entry, std::string& why) {
  // The caller reuses `why` from line to line; without this a blank line would be reported with
  // the reason of an earlier one.
  why.clear();
  std::string_view rest = Trimmed(line);
  if (rest.empty() || rest.front() == '#') return false;
  std::string_view options;
  std::string_view type = NextWord(rest);
  // The options word is optional: if the first word is not a key type libssh knows, it is taken as
  // the options and the next word must be the type. A line that starts with its type has empty
  // options and is refused below for want of terminal IDs.
  if (ssh_key_type_from_name(std::string(type).c_str()) == SSH_KEYTYPE_UNKNOWN) {
    options = type;
    type = NextWord(rest);
  }
  const std::string_view blob = NextWord(rest);
  if (ssh_key_type_from_name(std::string(type).c_str()) == SSH_KEYTYPE_UNKNOWN || blob.empty()) {
    why = "it is not a public key";
    return false;
  }
  ssh_key read = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(blob).c_str(), ssh_key_type_from_name(std::string(type).c_str()),
                                   &read) != SSH_OK) {
    why = "its key cannot be read";
    return false;
  }
  // Takes ownership before the IDs are checked, so the early return frees the key.
  SshKey key(read);
  if (!TerminalIds(options, entry.firstId, entry.lastId, why)) return false;
  fingerprint = KeyFingerprint(key.get());
  return !fingerprint.empty();
}

AuthorizedKeys AuthorizedKeys::Read(const std::string& path, const std::function<void(const std::string&)>& skipped) {
  std::string text, why;
  if (!RegularFile::Read(path, RegularFile::kKeyFileLimit, text, why))
    throw Error(ErrorNumber::InvalidArgument, "The SSH key file " + path + " cannot be read: " + why);
  AuthorizedKeys keys;
  keys.path_ = path;
  std::string fingerprint;
  std::string_view rest = text;
  for (int number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Drops the line and its newline: for "a\nb" the first pass removes two characters and leaves
    // "b", and the next finds no newline and takes the rest.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Fresh for each line, because a range such as "5-x" writes its first number before it is
    // refused.
    Entry entry;
    entry.line = number;
    if (ParseLine(line, fingerprint, entry, why)) {
      // A key listed twice keeps the IDs and number of its later line; the earlier line then
      // counts for neither Find nor Naming.
      keys.keys_.insert_or_assign(fingerprint, entry);
    } else if (!why.empty() && skipped) {
      skipped(path + " line " + std::to_string(number) + ": " + why + ": the line is ignored");
    }
  }
  return keys;
}

// The pointer leads into the table, so it must not outlive this object.
const AuthorizedKeys::Entry* AuthorizedKeys::Find(const std::string& fingerprint) const {
  const auto found = keys_.find(fingerprint);
  return found == keys_.end() ? nullptr : &found->second;
}

const AuthorizedKeys::Entry* AuthorizedKeys::Naming(int32_t id) const {
  const Entry* first = nullptr;
  for (const auto& [fingerprint, entry] : keys_)
    if (entry.firstId <= id && id <= entry.lastId && (!first || entry.line < first->line)) first = &entry;
  return first;
}

}  // namespace quillmark
