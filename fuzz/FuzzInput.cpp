// What terminals send, in reads of any size, through the input parser to
// the session's key handling; and typed keys mixed with keys the keymap
// knows and keys it does not, checked: every key typed after a complete
// sequence arrives, in order, and no typed byte of a secret field reaches
// the parser's trace lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSession.h"
#include "client/Keymap.h"
#include "client/VT100.h"
#include "common/modGlobal.h"

namespace {

using quillmark::Keymap;
using quillmark::VT100;

std::shared_ptr<Keymap> VT220() {
  auto keymap = std::make_shared<Keymap>();
  keymap->LoadVT220Table();
  return keymap;
}

// Any bytes, in reads whose size the first byte sets, to the session.
void FuzzSessionKeys(const uint8_t* data, size_t size) {
  quillmark::fuzz::Session session;
  try {
    session.terminal.ParseHost("Hd0i100C@4i120K@3i240G@2");
  } catch (const std::exception&) {
  }
  quillmark::fuzz::Keys keys(session.terminal);
  VT100 parser;
  parser.Initialize(&session.process, session.root, VT220(), &keys);
  if (size == 0) return;
  const size_t chunk = 1 + data[0] % 16;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    parser.InputBuffer(rest.substr(0, chunk));
    rest.remove_prefix(std::min(chunk, rest.size()));
  }
}

// Events as numbers: a key press is its byte, the others above 255.
enum : int { kUp = 256, kDown, kRight, kLeft, kF0 = 300 };

struct Recorder : quillmark::VT100Events {
  void mobjVT100_evtFunctionKey(int32_t n) override { got.push_back(kF0 + n); }
  void mobjVT100_evtKeyPress(std::string_view c) override {
    got.push_back(c.size() == 1 ? static_cast<unsigned char>(c[0]) : -1);
  }
  void mobjVT100_evtUpKey() override { got.push_back(kUp); }
  void mobjVT100_evtDownKey() override { got.push_back(kDown); }
  void mobjVT100_evtLeftKey() override { got.push_back(kLeft); }
  void mobjVT100_evtRightKey() override { got.push_back(kRight); }
  char SecretMask() override { return secret ? '#' : '\0'; }
  std::vector<int> got;
  bool secret = false;
};

// While typing is secret, the parser's lines hold only ESC, a [ or O right
// after it, and the mask.
struct SecretCheck : quillmark::TraceSink {
  void Write(const quillmark::TraceEntry& entry, std::string_view) override {
    if (!recorder->secret || (entry.source != "ProcessESCSeq" && entry.source != "EndESCSeq")) return;
    const size_t open = entry.message.find('[');
    const size_t close = entry.message.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) std::abort();
    const std::string shown = quillmark::DecodeEscapes(entry.message.substr(open + 1, close - open - 1));
    for (size_t i = 0; i < shown.size(); ++i) {
      const char c = shown[i];
      const bool allowed = i == 0 ? c == '\x1b' : c == '#' || (i == 1 && (c == '[' || c == 'O'));
      if (!allowed) std::abort();
    }
  }
  Recorder* recorder = nullptr;
};

struct Token {
  std::string bytes;
  std::vector<int> events;
  bool cutAtEnd = false;      // an Esc alone ends its read
};

// Complete sequences the VT220 keymap has no key for.
const char* const kUnknown[] = {
    "\x1b[2~", "\x1b[3~", "\x1b[H",  "\x1b[F",     "\x1b[1~",  "\x1b[4~",    "\x1b[5~", "\x1b[6~",
    "\x1b[15~", "\x1b[1;5A", "\x1b[?1 q", "\x1b[0z", "\x1bOH", "\x1bOF", "\x1bOA", "\x1bO~",
};

Token MakeToken(uint8_t b, const Keymap& keymap) {
  const int kind = b >> 5;
  const int v = b & 31;
  Token t;
  switch (kind) {
    case 0:
    case 1:
    case 2: {
      // A typed key: any byte but NUL, ESC, IAC, and [ or O, which would go
      // on a sequence after an Esc alone.
      char c = static_cast<char>(1 + (kind * 32 + v) % 0x7E);
      if (c == '\x1b' || c == '[' || c == 'O') c = 'k';
      t.bytes.assign(1, c);
      t.events = {static_cast<unsigned char>(c)};
      break;
    }
    case 3: {
      const int key = v % 24;  // Up, Down, Right, Left, F1 ... F20
      if (key < 4) {
        static const int arrows[] = {kUp, kDown, kRight, kLeft};
        const std::string* raws[] = {&keymap.UpKeyRaw(), &keymap.DownKeyRaw(), &keymap.RightKeyRaw(),
                                     &keymap.LeftKeyRaw()};
        t.bytes = *raws[key];
        t.events = {arrows[key]};
      } else {
        t.bytes = keymap.FKeyRaw(key - 3);
        t.events = {kF0 + key - 3};
      }
      break;
    }
    case 4:
    case 5:
      t.bytes = kUnknown[v % 16];
      break;
    case 6: {
      char c = static_cast<char>(0x20 + v * 3);
      if (c == '[' || c == 'O') c = 'x';
      // Esc and a byte that begins no key: the byte is typed, cut or not.
      t.bytes = std::string("\x1b") + c;
      t.events = {static_cast<unsigned char>(c)};
      break;
    }
    default:
      t.bytes = "\x1b";
      t.cutAtEnd = true;
      break;
  }
  return t;
}

// Tokens from the even bytes, where reads are cut from the odd ones.
void FuzzTypedAfterSequences(const uint8_t* data, size_t size) {
  auto keymap = VT220();
  quillmark::ProcessTrace process;
  auto check = std::make_shared<SecretCheck>();
  Recorder recorder;
  check->recorder = &recorder;
  process.AddSink(check);
  process.SetLevel(size > 0 && (data[0] & 1) ? 2 : 0);
  recorder.secret = size > 0 && (data[0] & 2);
  quillmark::ObjectTrace root = process.CreateObjectTrace("Quillmark", "Fuzz");
  VT100 parser;
  parser.Initialize(&process, root, keymap, &recorder);

  std::vector<int> expected;
  std::string read;
  for (size_t i = 1; i < size; i += 2) {
    const Token t = MakeToken(data[i], *keymap);
    const uint8_t cuts = i + 1 < size ? data[i + 1] : 0;
    for (size_t j = 0; j < t.bytes.size(); ++j) {
      read.push_back(t.bytes[j]);
      const bool cut = (j + 1 == t.bytes.size()) ? (t.cutAtEnd || (cuts & 0x80))
                                                  : ((cuts >> j) & 1);
      if (cut) {
        parser.InputBuffer(read);
        read.clear();
      }
    }
    expected.insert(expected.end(), t.events.begin(), t.events.end());
  }
  if (!read.empty()) parser.InputBuffer(read);
  if (recorder.got != expected) std::abort();
}

}  // namespace

// The parser arms its escape timer on the event loop; the loop is run after
// every input so that the cancelled timers' handlers do not pile up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSessionKeys(data, size);
  quillmark::fuzz::DrainEventLoop();
  FuzzTypedAfterSequences(data, size);
  quillmark::fuzz::DrainEventLoop();
  return 0;
}
