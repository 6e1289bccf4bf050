// A whole session: host command strings and the operator's keys, interleaved.
// Everything the session draws goes through a VT220 emulator a little larger
// than the terminal; unless the terminal may draw past its edges
// (NoClipping), no cell outside its rows and columns may ever be written.
//
// Input: one byte of options, then pieces, each a length byte and that many
// bytes, taken in turn as a host command string and as a read of keys.
// Control characters in host texts are made printable (see Printable).
// After a host string that failed part-way the check waits for the next
// one that completes (see RunSession).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSession.h"
#include "client/Keymap.h"
#include "client/VT100.h"
#include "support/ScreenClient.h"

namespace {

constexpr int kRows = 16;
constexpr int kCols = 40;
constexpr int kMargin = 4;

// Checks the emulator after every commit, before later drawing can hide it.
class BoundsClient : public quillmark::testing::ScreenClient {
 public:
  BoundsClient() : ScreenClient(kRows + kMargin, kCols + kMargin) {}
  bool check = true;
  void Commit() override {
    last_ = Pending();
    history_ += last_;
    history_ += "|";
    ClearOutputBuffer();
    Screen().Feed(WithoutPrinterData(last_));
    if (check) CheckOutside();
  }

 private:
  // What goes to the printer port (between ESC [5i and ESC [4i) never
  // reaches a real screen; the emulator would draw it.
  std::string WithoutPrinterData(std::string_view out) {
    std::string shown;
    while (!out.empty()) {
      const std::string_view mark = printing_ ? "\x1b[4i" : "\x1b[5i";
      const size_t at = out.find(mark);
      if (!printing_) shown.append(out.substr(0, at));
      if (at == std::string_view::npos) break;
      out.remove_prefix(at + mark.size());
      printing_ = !printing_;
    }
    return shown;
  }

  void CheckOutside() {
    auto& s = Screen();
    for (int row = 1; row <= s.Rows(); ++row)
      for (int col = 1; col <= s.Cols(); ++col) {
        if (row <= kRows && col <= kCols) continue;
        // Characters only: an erase in reverse video colours the whole
        // emulator, a larger screen than the terminal's, without drawing.
        if (s.Cell(row, col) != ' ') {
          std::fprintf(stderr, "drawn outside the screen at row %d col %d: '%c'\n", row, col,
                       s.Cell(row, col));
          for (unsigned char c : history_) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "<%d>", c);
          std::fprintf(stderr, "\n");
          std::abort();
        }
      }
  }

  std::string last_, history_;  // this input's output, commits cut by "|"
  bool printing_ = false;
};

// Control characters in the host's own texts move the cursor as the host
// wishes; they are made printable so that only the server's drawing counts.
std::string Printable(std::string_view piece) {
  std::string text(piece);
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || (u >= 127 && u < 160)) c = static_cast<char>(u ^ 0x40);
  }
  return text;
}

void RunSession(uint8_t options, std::string_view rest) {
  const bool noClipping = (options & 7) == 7;
  const std::string map = std::string("127.0.0.10,127.0.0.19,10,19,False,") + std::to_string(kRows) +
                          "," + std::to_string(kCols) + ",VT220," + (noClipping ? "True" : "False");
  BoundsClient client;
  client.check = !noClipping;
  quillmark::fuzz::Session session(client, map);
  client.SetTerminal(&session.terminal);
  client.Commit();
  auto keymap = std::make_shared<quillmark::Keymap>();
  keymap->LoadVT220Table();
  quillmark::fuzz::Keys keys(session.terminal);
  quillmark::VT100 parser;
  parser.Initialize(&session.process, session.root, keymap, &keys);

  bool host = true;
  while (!rest.empty()) {
    const size_t length = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    const std::string_view piece = rest.substr(1, length);
    rest.remove_prefix(1 + length);
    if (host) {
      try {
        session.terminal.ParseHost("H" + Printable(piece));
        if (!client.check && !noClipping) {
          // In step again: what was drawn meanwhile is not counted.
          client.Screen().Feed("\x1b[2J");
          client.check = true;
        }
      } catch (const std::exception&) {
        // Reported and passed on, as to the host link. A string that fails
        // part-way is not displayed, so the terminal's cursor may not be in
        // the field the keys now go to until the next string completes.
        client.check = false;
      }
    } else {
      // As a received block: uncommitted drawing is dropped, then keys, then a commit.
      client.ClearOutputBuffer();
      parser.InputBuffer(piece);
    }
    client.Commit();
    host = !host;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RunSession(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  quillmark::fuzz::DrainEventLoop();
  return 0;
}
