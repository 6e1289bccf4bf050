/*
 * Finds the files of a rolled trace and hands their lines, cut into fields, to a callback. The
 * constructor fixes the order of the files; ForEachLine takes them in turn, and Parse cuts the
 * lines into views of the mapped memory. Those views end with the file's mapping, so a callback
 * must copy what it keeps.
 */
#include "TraceFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmark::tools {

TraceFiles::TraceFiles(std::string path) {
  struct stat st {};
  std::vector<std::string> rolled;
  for (int n = 1;; ++n) {
    std::string name = path + "." + std::to_string(n);
    // The first missing number ends the search: with .1, .2 and .4 present, the order is .2, .1,
    // then the path itself.
    if (::stat(name.c_str(), &st) != 0) break;
    rolled.push_back(std::move(name));
  }
  paths_.assign(rolled.rbegin(), rolled.rend());
  paths_.push_back(std::move(path));
}

bool TraceFiles::ForEachLine(const std::function<void(const TraceLine&)>& onLine, std::string& error,
                             const std::function<void(const std::string&)>& onFile) const {
  for (const auto& path : paths_) {
    onFile(path);
    if (!ReadFile(path, onLine, error)) return false;
  }
  return true;
}

bool TraceFiles::ReadFile(const std::string& path, const std::function<void(const TraceLine&)>& onLine,
                          std::string& error) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory can be opened for reading without an error, so EISDIR is supplied here; errno is
    // taken before close can change it.
    const int e = fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno;
    if (fd >= 0) ::close(fd);
    error = path + ": " + std::strerror(e);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, and an empty file counts as read.
  if (size == 0) {
    ::close(fd);
    return true;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int e = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    error = path + ": " + std::strerror(e);
    return false;
  }
  ::madvise(map, size, MADV_SEQUENTIAL);
  const char* p = static_cast<const char*>(map);
  const char* end = p + size;
  TraceLine line;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl : end;
    if (Parse(std::string_view(p, static_cast<size_t>(stop - p)), line))
      onLine(line);
    else
      ++malformed_;
    p = stop + 1;
  }
  ::munmap(map, size);
  return true;
}

bool TraceFiles::Parse(std::string_view text, TraceLine& line) {
  // The time has a fixed width; then level, channel and source, each
  // followed by a TAB; the message is the rest and may hold TABs itself.
  constexpr size_t kTime = 26;
  // TABs must stand at 26 and 28, around the one-character level at 27.
  if (text.size() < kTime + 3 || text[kTime] != '\t' || text[kTime + 2] != '\t') return false;
  line.time = text.substr(0, kTime);
  line.level = text[kTime + 1];
  std::string_view rest = text.substr(kTime + 3);
  const size_t a = rest.find('\t');
  if (a == rest.npos) return false;
  const size_t b = rest.find('\t', a + 1);
  if (b == rest.npos) return false;
  line.channel = rest.substr(0, a);
  line.source = rest.substr(a + 1, b - a - 1);
  line.message = rest.substr(b + 1);
  return true;
}

}  // namespace quillmark::tools
