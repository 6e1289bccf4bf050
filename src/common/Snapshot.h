#pragma once
// The state a live upgrade hands to the next program, as plain data: a
// header with the format version, then what each owner of state writes of
// itself, read back in the same order by the same owners. Stream
// descriptors travel beside it; the snapshot names them by their index.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

// Raised whenever the format changes what it writes or the order of it.
inline constexpr uint32_t kSnapshotVersion = 2;

// QUILLMARK_SNAPSHOT_VERSION, when set, stands for the version this program
// writes and reads (a test hook: another build in one binary).
uint32_t SnapshotVersion();

// What a live upgrade hands over, as the trace lines on both sides count it.
// Each owner adds what it wrote (or read) of its own.
struct HandOverCount {
  size_t sessions = 0, terminalLinks = 0, hostLinks = 0;
};

class SnapshotWriter {
 public:
  SnapshotWriter();
  // `passesDescriptors` false: the same data for a peer on another machine
  // (a standby), every descriptor written as none.
  explicit SnapshotWriter(bool passesDescriptors);
  bool PassesDescriptors() const { return passesDescriptors_; }
  void Int(int64_t value);
  void Bool(bool value) { Int(value ? 1 : 0); }
  void Text(std::string_view text);
  // The descriptor goes beside the snapshot; its index goes into it.
  void Descriptor(int fd);

  const std::string& Data() const { return data_; }
  const std::vector<int>& Descriptors() const { return descriptors_; }

 private:
  std::string data_;
  std::vector<int> descriptors_;
  bool passesDescriptors_ = true;
};

class SnapshotReader {
 public:
  // Fails when the header is not a snapshot of this program's version.
  SnapshotReader(std::string data, std::vector<int> descriptors);
  int64_t Int();
  int32_t Int32();
  bool Bool() { return Int() != 0; }
  std::string Text();
  // Each descriptor is taken once; -1 stands for none.
  int Descriptor();
  // The descriptors nobody took (closed by the caller).
  std::vector<int> Untaken() const;
  bool AtEnd() const { return at_ == data_.size(); }

 private:
  void Need(size_t n) const;

  std::string data_;
  size_t at_ = 0;
  std::vector<int> descriptors_;
  std::vector<bool> taken_;
};

// An anonymous memory file holding `data`, rewound; fails with an Error.
int SnapshotFile(const std::string& data);
// All of an anonymous memory file.
std::string ReadSnapshotFile(int fd);

}  // namespace quillmark
