/*
 * Enrols a web terminal from the command line: RunEnrollCommand checks the arguments, makes a
 * random token, appends a line with the token's hash to the WebDevices file and prints an address
 * that carries the token itself. The file keeps the hash alone, so a lost token cannot be read
 * back from it and the device has to be enrolled again. The arguments are checked in full before
 * the settings are read or the file is touched, and the line is written before the address is
 * shown.
 */
#include "web/EnrollCommand.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/Error.h"
#include "common/InterfaceAddress.h"
#include "common/Settings.h"
#include "config/Config.h"
#include "web/WebDevices.h"

namespace quillmark {

namespace {

// Must stay a multiple of 3: NewDeviceToken reads three bytes a round and adds no padding, so 24
// bytes give 32 characters.
constexpr int kTokenBytes = 24;
constexpr int kQuietZone = 2;

// The whole text must be one positive number: "12x" stops before the end, "0" and "-7" fail the
// last test, and a number too large for int32_t comes back as an error.
bool ParseId(std::string_view text, int32_t& id) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && id > 0;
}

// Climbs until it meets a folder that exists, then makes the missing ones on the way back, parents
// first: for a/b/devices it makes a, then a/b. A bare file name, or one directly under the root,
// needs no folder.
void MakeFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  MakeFolder(folder);
  // EEXIST is no failure: another process may have made the folder since the stat above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(ErrorNumber::InvalidArgument, "The folder " + folder + " cannot be made (" + std::strerror(errno) + ")");
}

void AppendLine(const std::string& path, const std::string& line) {
  MakeFolder(path);
  // The mode counts only when the file is created here; a file that exists keeps its own. O_APPEND
  // puts the line after whatever is in the file at the moment of writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw Error(ErrorNumber::InvalidArgument, "The WebDevices file " + path + " cannot be written (" +
                                                  std::strerror(errno) + ")");
  // A file that does not end its last line gets its line ended first.
  std::string text = line + "\n";
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n" + text;
  }
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = errno;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size()) || !synced)
    throw Error(ErrorNumber::InvalidArgument, "The WebDevices file " + path + " cannot be written (" +
                                                  std::strerror(error) + ")");
}

}  // namespace

std::string NewDeviceToken() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw Error(ErrorNumber::Unexpected, "No random bytes could be had for the token");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  for (int i = 0; i < kTokenBytes; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: bytes 0, 0, 1 give the
    // indexes 0, 0, 0, 1 and so "AAAB".
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) token += kAlphabet[(v >> shift) & 63];
  }
  return token;
}

std::string QrText(const std::string& text) {
  // Version 0 lets the library pick the smallest code that holds the text.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                 QRcode_free);
  if (!code) return {};
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // Light modules are drawn, so the code reads on a dark terminal as on paper.
  auto light = [&](int row, int col) {
    row -= kQuietZone;
    col -= kQuietZone;
    // Outside the code proper lies the quiet zone, which counts as light.
    if (row < 0 || col < 0 || row >= width || col >= width) return true;
    return (code->data[row * width + col] & 1) == 0;
  };
  std::string out;
  // One line of text shows two rows as half blocks. A code 21 modules wide has a size of 25 and
  // takes 13 lines, the last with a top row only.
  for (int row = 0; row < size; row += 2) {
    for (int col = 0; col < size; ++col) {
      const bool top = light(row, col), bottom = row + 1 < size ? light(row + 1, col) : false;
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

int RunEnrollCommand(const std::vector<std::string>& arguments, SettingsStore& settings, std::ostream& out,
                     std::ostream& err) {
  const auto usage = [&](const std::string& why) {
    err << "quillmark: " << why << "\nUsage: quillmark --enroll ID [--name NAME], or --enroll FIRST-LAST [--name NAME]\n";
    return 2;
  };
  if (arguments.empty()) return usage("--enroll needs a terminal ID or a range of IDs");
  int32_t first = 0, last = 0;
  const std::string& ids = arguments[0];
  const size_t dash = ids.find('-');
  // An ID such as "7" fills first alone; "10-20" fills both. In "-5" the part before the dash is
  // empty and is refused.
  if (dash == std::string::npos ? !ParseId(ids, first)
                                : !ParseId(std::string_view(ids).substr(0, dash), first) ||
                                      !ParseId(std::string_view(ids).substr(dash + 1), last))
    return usage("'" + ids + "' is neither a terminal ID nor a range of IDs (N-M)");
  if (dash == std::string::npos) last = first;
  if (last < first) return usage("the range " + ids + " ends before it begins");
  std::string name;
  if (arguments.size() == 3 && arguments[1] == "--name") {
    name = arguments[2];
    // WebDevices::Line puts the name between quotes without escapes, so a quote or a line break in
    // it would spoil the line for ParseLine.
    if (name.empty() || name.find_first_of("\"\r\n") != std::string::npos)
      return usage("a device name may not be empty nor hold quotes or line breaks");
  } else if (arguments.size() != 1) {
    return usage("after the IDs only --name NAME may follow");
  }
  try {
    settings.Refresh();
    Config config;
    config.Initialize(settings);
    for (int32_t id : {first, last}) {
      bool held = false;
      for (const Config::MapEntry& e : config.Map()) held = held || (e.FirstID <= id && id <= e.LastID);
      if (!held) err << "quillmark: warning: no Map entry holds ID " << id << ": the device will get the NoAccess text\n";
    }
    const std::string token = NewDeviceToken();
    // Written before anything is printed: if this throws, no address is shown for a token the
    // server would not know.
    AppendLine(config.WebDevices, WebDevices::Line(first, last, Sha256Hex(token), name));
    const bool https = !config.WebCertificate.empty() && !config.WebKey.empty();
    // Without TLS the port answers loopback clients alone (see Refusal in WebPort.cpp), so no
    // other address would be of use.
    const std::string address = https ? GetLocalIP() : "127.0.0.1";
    // The token follows the '#', a part of the address that browsers do not send in requests; the
    // page's script takes it from there.
    const std::string url = std::string(https ? "https://" : "http://") + address + ":" +
                            std::to_string(config.WebPort) + "/t/#token=" + token;
    out << "Enrolled " << (first == last ? "terminal ID " + ids : "terminal IDs " + ids)
        << (name.empty() ? "" : " as \"" + name + "\"") << " in " << config.WebDevices << ".\n";
    if (config.WebPort == 0) err << "quillmark: warning: WebPort is 0: no web terminal port is opened\n";
    if (!https)
      err << "quillmark: warning: no WebCertificate (or TlsCertificate) is set: the address serves this machine only\n";
    out << "Open this address on the device once (it keeps the token, and the address bar loses it):\n"
        << url << "\n\n"
        << QrText(url);
    out << "A running server knows the device at its first connection.\n";
    return 0;
  } catch (const std::exception& e) {
    err << "quillmark: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace quillmark
