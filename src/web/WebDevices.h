#pragma once
// The enrolled web terminals: one device a line, the terminal IDs it may
// take and the SHA-256 of its token (never the token), with a name for the
// trace and the console. The file is read again when it has changed, so a
// device enrolled while the server runs is known at its first connection.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmark {

// The SHA-256 of `text`, in lower-case hex.
std::string Sha256Hex(std::string_view text);

class WebDevices {
 public:
  struct Entry {
    int32_t firstId = 0, lastId = 0;  // one ID: a device; more: a range token
    std::string name;                 // may be empty
    int line = 0;
  };

  explicit WebDevices(std::string path) : path_(std::move(path)) {}

  // Reads the file when it has changed since the last reading; a line that
  // cannot be read is reported through `skipped` and left out. Fails,
  // naming the file and the reason, when the file cannot be read.
  void Refresh(const std::function<void(const std::string&)>& skipped);
  // The device whose token has this SHA-256; nullptr when none.
  const Entry* Find(const std::string& tokenSha256) const;
  // A device whose IDs hold `id`; nullptr when none.
  const Entry* Holding(int32_t id) const;
  size_t Size() const { return devices_.size(); }
  const std::string& Path() const { return path_; }

  // One line's device; false when the line is left out (`why` says why;
  // empty for a blank or comment line).
  static bool ParseLine(std::string_view line, std::string& tokenSha256, Entry& entry, std::string& why);
  // The line that enrols a device.
  static std::string Line(int32_t firstId, int32_t lastId, const std::string& tokenSha256, const std::string& name);

 private:
  std::string path_;
  bool read_ = false;
  std::time_t modified_ = 0;
  long modifiedNs_ = 0;
  int64_t size_ = -1;
  std::unordered_map<std::string, Entry> devices_;
};

}  // namespace quillmark
