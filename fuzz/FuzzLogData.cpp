// Raw data written in the trace's caret form and read back by the replay:
// always the stated length, and exactly the data whenever the data holds
// nothing that looks like the form itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "LogDataDecoder.h"
#include "common/modGlobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string shown;
  quillmark::AppendFormatLogData(shown, raw);
  quillmark::tools::LogDataDecoder decoder;
  const auto result = decoder.Decode(shown, raw.size());
  if (result.inconsistent || result.bytes.size() != raw.size()) std::abort();
  // RS is written "^^", so a run of carets then has two cuts.
  const bool plain = raw.find_first_of(std::string_view("^%\x1e", 3)) == std::string_view::npos;
  if (plain && (result.uncertain || result.bytes != raw)) std::abort();
  return 0;
}
