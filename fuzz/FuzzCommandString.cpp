// Host command strings as they arrive from the network.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillmark::fuzz::Session session;
  std::string text = "H";
  text.append(reinterpret_cast<const char*>(data), size);
  try {
    session.terminal.ParseHost(text);
  } catch (const std::exception&) {
    // Reported and passed on, as to the host link.
  }
  return 0;
}
