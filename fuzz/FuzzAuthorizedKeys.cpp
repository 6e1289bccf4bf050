// One line of the SSH key file: taken or left out with a reason, never a
// crash; a taken line has a fingerprint and IDs in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/SshKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string fingerprint, why;
  quillmark::AuthorizedKeys::Entry entry;
  const bool taken = quillmark::AuthorizedKeys::ParseLine(line, fingerprint, entry, why);
  if (taken && (fingerprint.rfind("SHA256:", 0) != 0 || entry.firstId < 1 || entry.firstId > entry.lastId ||
                !why.empty()))
    std::abort();
  return 0;
}
