// A host's byte stream, in two reads cut anywhere: every frame comes out
// once, and nothing but whole frames.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/HostFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = data[0] % (stream.size() + 1);
  std::string whole, pieces;
  quillmark::HostFrames once, split;
  once.Feed(stream, [&](std::string_view f) { whole.append(f).append("|"); });
  split.Feed(stream.substr(0, cut), [&](std::string_view f) { pieces.append(f).append("|"); });
  split.Feed(stream.substr(cut), [&](std::string_view f) { pieces.append(f).append("|"); });
  if (stream.size() <= quillmark::HostFrames::kMaxTail && whole != pieces) std::abort();
  return 0;
}
