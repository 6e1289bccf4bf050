/*
 * Reads a whole file into memory, judging it by the descriptor that is then read. Type and size
 * come from fstat on the open file, not from the path, so a file put at the path in the meantime
 * changes nothing. The size is only a first estimate: the read loop enforces the limit again.
 * Failures leave content empty and the reason in why.
 */
#include "common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Descriptor.h"

namespace quillmark {

namespace {

std::string Kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Whole multiples of 1 MiB read as MiB, the rest as bytes: 1048576 gives "1 MiB", 1048577 gives
// "1048577 bytes".
std::string Size(size_t limit) {
  return limit >= (size_t{1} << 20) && limit % (size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                                       : std::to_string(limit) + " bytes";
}

}  // namespace

bool RegularFile::Read(const std::string& path, size_t limit, std::string& content, std::string& why) {
  content.clear();
  why.clear();
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is " + Kind(st.st_mode) + ", not a regular file";
    return false;
  }
  const std::string tooLarge = "it is larger than " + Size(limit);
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    why = tooLarge;
    return false;
  }
  // The file may grow while it is read: never past the limit.
  content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    // The buffer starts one byte larger than the file, so an unchanged file reaches its end
    // without growing it. A full buffer doubles up to limit + 1, where one byte too many proves
    // the excess: with limit 1000, a growing 600-byte file gets 601, then 1001 bytes, then the
    // loop stops.
    if (used == content.size()) {
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    const ssize_t n = ::read(file.get(), content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      content.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) {
    why = tooLarge;
    content.clear();
    return false;
  }
  content.resize(used);
  return true;
}

}  // namespace quillmark
