// A telnet client's byte stream, in two reads cut anywhere: the typed bytes
// come out the same as from one read, and never more than went in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/TelnetCommandFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = data[0] % (stream.size() + 1);
  quillmark::TelnetCommandFilter once, split;
  const std::string whole(once.Filter(stream));
  std::string pieces(split.Filter(stream.substr(0, cut)));
  pieces += split.Filter(stream.substr(cut));
  if (whole != pieces || whole.size() > stream.size()) std::abort();
  return 0;
}
