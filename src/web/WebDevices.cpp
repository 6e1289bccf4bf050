/*
 * Reads and writes the lines that tie a token's hash to the terminal IDs its device may take.
 * Refresh loads the file through ParseLine into a map keyed by hash, which Find and Holding then
 * search; Line makes the text that ParseLine reads back. Hashes are compared as strings, so
 * Sha256Hex and the check in ParseLine must agree on lower-case hex. The entries that Find and
 * Holding point to live in the map, so a Refresh that reads the file again ends them.
 */
#include "web/WebDevices.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "common/Error.h"

namespace quillmark {

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits a byte, the high half first: 0x0a gives "0a". SHA-256 has 32 bytes and so 64
  // digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

// Empty text needs no test of its own, as from_chars reports it as an error.
bool ParseId(std::string_view text, int32_t& id) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() && id > 0;
}

// Upper-case digits are refused, since such a key would never equal what Sha256Hex makes.
bool IsHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Takes the fields in whatever order they stand; a field given twice keeps its later value. On
// false the outputs may be half filled, so they count only when the result is true.
bool WebDevices::ParseLine(std::string_view line, std::string& tokenSha256, Entry& entry, std::string& why) {
  why.clear();
  tokenSha256.clear();
  entry = Entry{};
  bool ids = false;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    const size_t eq = line.find('=', i);
    const size_t space = line.find_first_of(" \t", i);
    // A blank before the '=' means the word has no value of its own: "name = x" is refused at
    // "name".
    if (eq == line.npos || (space != line.npos && space < eq)) {
      why = "'" + std::string(line.substr(i, space - i)) + "' is not a name=value field";
      return false;
    }
    const std::string_view name = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      // There are no escapes: the value ends at the next quote, and a '#' or a blank inside it is
      // plain text.
      const size_t close = line.find('"', i + 1);
      if (close == line.npos) {
        why = std::string(name) + " has no closing quote";
        return false;
      }
      value = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      // Stopping at '\r' as well lets a file with CRLF line ends be read.
      const size_t end = line.find_first_of(" \t\r", i);
      value = line.substr(i, end == line.npos ? line.npos : end - i);
      i = end == line.npos ? line.size() : end;
    }
    if (name == "terminal-ids") {
      const size_t dash = value.find('-');
      const std::string_view v = value;
      if (dash == v.npos ? !ParseId(v, entry.firstId)
                         : !ParseId(v.substr(0, dash), entry.firstId) || !ParseId(v.substr(dash + 1), entry.lastId)) {
        why = "terminal-ids=\"" + value + "\" is neither an ID nor a range of IDs";
        return false;
      }
      if (dash == v.npos) entry.lastId = entry.firstId;
      if (entry.lastId < entry.firstId) {
        why = "terminal-ids=\"" + value + "\" ends before it begins";
        return false;
      }
      ids = true;
    } else if (name == "token-sha256") {
      if (!IsHex64(value)) {
        why = "token-sha256 is not 64 lower-case hex digits";
        return false;
      }
      tokenSha256 = value;
    } else if (name == "name") {
      entry.name = value;
    } else {
      why = "'" + std::string(name) + "' is not a field of a device line";
      return false;
    }
  }
  if (!ids && tokenSha256.empty() && entry.name.empty()) return false;  // blank or comment
  if (!ids) why = "the line has no terminal-ids";
  // When both fields are missing, this reason replaces the one about the IDs.
  if (tokenSha256.empty()) why = "the line has no token-sha256";
  return why.empty();
}

// The name must hold no quote or line break; that is checked by the caller, not here. IDs 7 to 7
// give terminal-ids="7", IDs 10 to 20 give terminal-ids="10-20".
std::string WebDevices::Line(int32_t firstId, int32_t lastId, const std::string& tokenSha256,
                             const std::string& name) {
  std::string line = "terminal-ids=\"" + std::to_string(firstId);
  if (lastId != firstId) line += "-" + std::to_string(lastId);
  line += "\" token-sha256=" + tokenSha256;
  if (!name.empty()) line += " name=\"" + name + "\"";
  return line;
}

void WebDevices::Refresh(const std::function<void(const std::string&)>& skipped) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    throw Error(ErrorNumber::InvalidArgument,
                "The WebDevices file " + path_ + " cannot be read (" + std::strerror(errno) + ")");
  // The times and size kept are those taken before the reading, so a change made while the file is
  // read differs from them and brings a new reading at the next call.
  if (read_ && st.st_mtim.tv_sec == modified_ && st.st_mtim.tv_nsec == modifiedNs_ && st.st_size == size_) return;
  std::ifstream in(path_);
  if (!in)
    throw Error(ErrorNumber::InvalidArgument,
                "The WebDevices file " + path_ + " cannot be read (" + std::strerror(errno) + ")");
  std::unordered_map<std::string, Entry> devices;
  std::string line, hash, why;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    Entry entry;
    if (ParseLine(line, hash, entry, why)) {
      entry.line = number;
      // If two lines have the same hash, the later one wins.
      devices[hash] = entry;
    } else if (!why.empty() && skipped) {
      skipped(path_ + " line " + std::to_string(number) + " is left out: " + why);
    }
  }
  // The old map stays until the new one is complete, so a throw above leaves the earlier devices
  // in force.
  devices_ = std::move(devices);
  read_ = true;
  modified_ = st.st_mtim.tv_sec;
  modifiedNs_ = st.st_mtim.tv_nsec;
  size_ = st.st_size;
}

const WebDevices::Entry* WebDevices::Find(const std::string& tokenSha256) const {
  const auto it = devices_.find(tokenSha256);
  return it == devices_.end() ? nullptr : &it->second;
}

// Looks through all entries; when several hold the ID, which one is returned is not defined, as
// the map has no order.
const WebDevices::Entry* WebDevices::Holding(int32_t id) const {
  for (const auto& [hash, entry] : devices_)
    if (entry.firstId <= id && id <= entry.lastId) return &entry;
  return nullptr;
}

}  // namespace quillmark
