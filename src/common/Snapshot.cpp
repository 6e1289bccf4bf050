/*
 * Turns state into one byte string and back, and moves that string through an anonymous memory
 * file. An integer takes eight bytes in the machine's own byte order, and a text is its length
 * followed by its bytes. No type or name is stored, so the reader has to make the same calls in
 * the same order as the writer. Descriptors are collected in a separate list, and the data holds
 * only their positions in it. Reads are checked against the bytes that remain and throw instead of
 * running past the end.
 */
#include "common/Snapshot.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Error.h"

namespace quillmark {

namespace {
constexpr std::string_view kMagic{"QUILLMARK-SNAPSHOT", 18};

Error Truncated() { return Error(ErrorNumber::Unexpected, "The snapshot ends early"); }
}  // namespace

uint32_t SnapshotVersion() {
  const char* forced = std::getenv("QUILLMARK_SNAPSHOT_VERSION");
  // An empty variable counts as unset; text that does not begin with a number gives version 0.
  if (forced && *forced) return static_cast<uint32_t>(std::strtoul(forced, nullptr, 10));
  return kSnapshotVersion;
}

SnapshotWriter::SnapshotWriter() {
  data_.append(kMagic);
  Int(SnapshotVersion());
}

// The header is already written when the flag is set, which is fine because it holds no
// descriptor.
SnapshotWriter::SnapshotWriter(bool passesDescriptors) : SnapshotWriter() { passesDescriptors_ = passesDescriptors; }

void SnapshotWriter::Int(int64_t value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  data_.append(bytes, sizeof bytes);
}

void SnapshotWriter::Text(std::string_view text) {
  Int(static_cast<int64_t>(text.size()));
  data_.append(text);
}

void SnapshotWriter::Descriptor(int fd) {
  // Indexes start at 0, so -1 can stand for none. The writer only notes the number: it neither
  // duplicates nor closes the descriptor.
  if (fd < 0 || !passesDescriptors_) return Int(-1);
  Int(static_cast<int64_t>(descriptors_.size()));
  descriptors_.push_back(fd);
}

SnapshotReader::SnapshotReader(std::string data, std::vector<int> descriptors)
    : data_(std::move(data)), descriptors_(std::move(descriptors)), taken_(descriptors_.size(), false) {
  // Data shorter than the magic compares unequal, so it is refused here as well.
  if (data_.compare(0, kMagic.size(), kMagic) != 0)
    throw Error(ErrorNumber::TypeMismatch, "The handed-over data is not a snapshot");
  at_ = kMagic.size();
  const int64_t version = Int();
  if (version != SnapshotVersion())
    throw Error(ErrorNumber::TypeMismatch, "The snapshot is of format version " + std::to_string(version) +
                                               "; this program reads version " +
                                               std::to_string(SnapshotVersion()));
}

void SnapshotReader::Need(size_t n) const {
  // Subtracting cannot wrap, because at_ never passes the size; at_ + n could, with a huge length
  // from Text.
  if (data_.size() - at_ < n) throw Truncated();
}

int64_t SnapshotReader::Int() {
  int64_t value = 0;
  Need(sizeof value);
  std::memcpy(&value, data_.data() + at_, sizeof value);
  at_ += sizeof value;
  return value;
}

int32_t SnapshotReader::Int32() {
  const int64_t value = Int();
  if (value < INT32_MIN || value > INT32_MAX) throw Error::Overflow();
  return static_cast<int32_t>(value);
}

std::string SnapshotReader::Text() {
  const int64_t n = Int();
  // Checked before the cast, which would turn -1 into the largest size_t.
  if (n < 0) throw Truncated();
  Need(static_cast<size_t>(n));
  std::string text = data_.substr(at_, static_cast<size_t>(n));
  at_ += static_cast<size_t>(n);
  return text;
}

int SnapshotReader::Descriptor() {
  const int64_t index = Int();
  if (index == -1) return -1;
  // An index already taken fails too: two owners of one descriptor would both close it.
  if (index < 0 || static_cast<size_t>(index) >= descriptors_.size() || taken_[static_cast<size_t>(index)])
    throw Error(ErrorNumber::AbsentKey, "The snapshot names a descriptor that was not handed over");
  taken_[static_cast<size_t>(index)] = true;
  return descriptors_[static_cast<size_t>(index)];
}

std::vector<int> SnapshotReader::Untaken() const {
  std::vector<int> left;
  for (size_t i = 0; i < descriptors_.size(); ++i)
    if (!taken_[i]) left.push_back(descriptors_[i]);
  return left;
}

// The caller owns the returned descriptor. It is close-on-exec, so that flag has to be cleared if
// the file is to survive an exec.
int SnapshotFile(const std::string& data) {
  const int fd = ::memfd_create("quillmark-snapshot", MFD_CLOEXEC);
  if (fd < 0) throw Error(ErrorNumber::Unexpected, std::string("memfd_create: ") + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is fetched before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      throw Error(ErrorNumber::Unexpected, "Cannot write the snapshot: " + why);
    }
    // A write may take only part of the data; the next one continues from here.
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first, so the result does not depend on where the offset stood, and leaves the
// descriptor open for the caller.
std::string ReadSnapshotFile(int fd) {
  std::string data;
  char chunk[1 << 16];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(ErrorNumber::Unexpected, std::string("Cannot read the snapshot: ") + std::strerror(errno));
    if (n == 0) return data;
    data.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace quillmark
