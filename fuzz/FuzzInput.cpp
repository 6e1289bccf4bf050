// What terminals send, in reads of any size, through the input parser to
// the session's key handling.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "FuzzSession.h"
#include "client/Keymap.h"
#include "client/VT100.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  quillmark::fuzz::Session session;
  try {
    session.terminal.ParseHost("Hd0i100C@4i120K@3i240G@2");
  } catch (const std::exception&) {
  }
  auto keymap = std::make_shared<quillmark::Keymap>();
  keymap->LoadVT220Table();
  quillmark::fuzz::Keys keys(session.terminal);
  quillmark::VT100 parser;
  parser.Initialize(&session.process, session.root, keymap, &keys);
  // The first byte sets the read size, so reads split sequences anywhere.
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 16;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    parser.InputBuffer(rest.substr(0, chunk));
    rest.remove_prefix(std::min(chunk, rest.size()));
  }
  return 0;
}

}  // namespace

// The parser arms its escape timer on the event loop; the loop is run after
// every input so that the cancelled timers' handlers do not pile up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(data, size);
  quillmark::fuzz::DrainEventLoop();
  return 0;
}
