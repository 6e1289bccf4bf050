// A live upgrade at any moment of a session's life. A session on a telnet
// connection (over a stream in memory) takes random host command strings
// and reads of keys; at the input's upgrade points it is saved as the
// running server saves it and restored, as the next program restores it,
// into a fresh session and connection. From then on both take the same
// input, and the restored one must hold the same model, draw the same
// screen on reconnection, send the terminal the same bytes and the host
// the same replies as the one that never went through an upgrade. Each
// later upgrade point carries the restored session on once more.
//
// Input: one byte of options (bit 0: the terminal may draw past its edges;
// bit 1: the link negotiates telnet; bit 2: a keymap whose keys begin
// others), then pieces of a kind byte, a length byte and that many bytes:
// a host command string, a read of keys, the host's abort, an upgrade, the
// terminal hanging up (the session kept offline) or connecting again.
//
// What a host string that failed part-way drew stays in the connection
// until the next string completes (or the next read drops it); the
// snapshot does not hold it, so no upgrade is made while it is there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/Keymap.h"
#include "common/EventLoop.h"
#include "common/Snapshot.h"
#include "common/SnapshotCarrier.h"
#include "common/Trace.h"
#include "config/Config.h"
#include "link/ByteStream.h"
#include "link/TelnetStage.h"
#include "net/ISessionOwner.h"
#include "net/Telnet.h"
#include "net/Terminals.h"
#include "support/SessionState.h"
#include "terminal/Terminal.h"

namespace {

using quillmark::testing::RecordingHost;
using quillmark::testing::RedrawnScreen;
using quillmark::testing::SessionState;

constexpr int32_t kID = 10;

// The terminal's end of a connection: what the server sent, and a read.
class MemoryStream final : public quillmark::ByteStream {
 public:
  void Send(std::string_view data) override { sent.append(data); }
  void Close() override { closed = true; }
  void Open() { closed = false; }
  const std::string& RemoteAddress() const override { return address_; }
  std::string_view Read() override { return incoming; }
  bool Connected() const override { return !closed; }
  quillmark::Transport Kind() const override { return quillmark::Transport::Telnet; }

  // The bytes arrive as one read.
  void Arrive(std::string_view data) {
    incoming = data;
    if (OnReceive) OnReceive();
    incoming = {};
  }

  std::string sent;
  std::string_view incoming;
  bool closed = false;

 private:
  std::string address_ = "127.0.0.10";
};

struct NoOwner final : quillmark::ISessionOwner {
  void RemoveSession(int32_t) override {}
  void RemoveSessionLater(int32_t, const quillmark::Telnet*) override {}
};

struct World {
  explicit World(uint8_t options) {
    process.SetLevel(0);
    config.Password = "*";
    config.Entry = ".";
    config.LockH = "LOCK-H";
    config.AddMapValue(std::string("127.0.0.10,127.0.0.19,10,19,False,16,40,VT220,") +
                       ((options & 1) ? "True" : "False"));
    negotiate = (options & 2) != 0;
    auto table = std::make_shared<quillmark::Keymap>();
    table->LoadVT220Table();
    if (options & 4) {
      // Keys that are the start of longer keys: a key seen may yet grow.
      table->FKey(1, "%027[1");
      table->FKey(2, "%027[1~");
      table->FKey(3, "%027x");
      table->FKey(4, "%027xy");
      table->FKey(5, "%027");
    }
    keymap = table;
  }

  quillmark::ProcessTrace process;
  quillmark::ObjectTrace root = process.CreateObjectTrace("Quillmark", "Fuzz");
  quillmark::Config config;
  std::shared_ptr<const quillmark::Keymap> keymap;
  bool negotiate = false;
  NoOwner owner;
};

// One session and its connection, on one side of the comparison.
struct Side {
  explicit Side(World& world) : world(world) { registry.Initialize(&world.process, world.root, &world.config); }
  ~Side() {
    if (session) session->Terminate();
    if (telnet) telnet->Terminate();
  }

  // A terminal that has just connected.
  void Connect() {
    stage = std::make_shared<quillmark::TelnetStage>(memory, world.negotiate);
    Bind();
    session = &registry.Add(kID, telnet.get());
    telnet->Terminal(session);
    session->CommitOutput();
  }

  // The terminal hangs up; its session stays, offline.
  void HangUp() {
    if (!telnet) return;
    session->Offline();
    telnet->Terminate();
    telnet.reset();
    stage.reset();
  }

  // The terminal of an offline session connects again and is shown its
  // screen; false when that failed.
  bool Reconnect() {
    if (telnet) return true;
    memory->Open();
    stage = std::make_shared<quillmark::TelnetStage>(memory, world.negotiate);
    Bind();
    session->Client(telnet.get());
    telnet->Terminal(session);
    try {
      session->Online();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void Bind() {
    telnet = std::make_unique<quillmark::Telnet>();
    telnet->Initialize(&world.process, world.root, stage, &world.owner, world.keymap, world.config.PasswordMask());
  }

  // The session, then whether it is online and its link's layers, in the
  // order the server writes them.
  std::string Save() {
    quillmark::SnapshotWriter out;
    quillmark::SnapshotCarrier carry(out);
    session->Carry(carry, {[&](const quillmark::IHost* h) -> int64_t { return h == host.get() ? 0 : -1; }, {}});
    out.Bool(telnet != nullptr);
    if (telnet) {
      stage->Carry(carry);
      telnet->Carry(carry);
    }
    return out.Data();
  }

  // The link's layers alone: the telnet filter's place, the parser's
  // pending sequence, when the terminal connected.
  std::string LinkPart() {
    if (!telnet) return {};
    quillmark::SnapshotWriter out;
    quillmark::SnapshotCarrier carry(out);
    stage->Carry(carry);
    telnet->Carry(carry);
    return out.Data();
  }

  void Restore(const std::string& data) {
    quillmark::SnapshotReader in(data, {});
    session = &registry.Resume(kID, in, [&](int64_t i) -> std::shared_ptr<quillmark::IHost> {
      return i == 0 ? host : nullptr;
    });
    if (in.Bool()) {
      stage = quillmark::TelnetStage::Resume(memory, in);
      Bind();
      quillmark::SnapshotCarrier carry(in);
      telnet->Carry(carry);
      session->Client(telnet.get());
      telnet->Terminal(session);
    }
    if (!in.AtEnd()) std::abort();
  }

  // False when the string failed, as the host link's trap reports it.
  bool Host(std::string_view text) {
    session->Host(host);
    try {
      session->ParseHost(text);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool Abort() {
    session->Host(host);
    try {
      session->Initialized();
      session->CommitOutput();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  World& world;
  quillmark::Terminals registry;
  std::shared_ptr<MemoryStream> memory = std::make_shared<MemoryStream>();
  std::shared_ptr<quillmark::TelnetStage> stage;
  std::unique_ptr<quillmark::Telnet> telnet;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  quillmark::Terminal* session = nullptr;
};

[[noreturn]] void Differ(const char* what, const std::string& live, const std::string& restored) {
  std::fprintf(stderr, "after an upgrade the %s differs\nlive:     ", what);
  for (unsigned char c : live) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "<%d>", c);
  std::fprintf(stderr, "\nrestored: ");
  for (unsigned char c : restored) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "<%d>", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "|";
  return all;
}

void Compare(Side& live, Side& restored) {
  if (restored.memory->sent != live.memory->sent)
    Differ("output to the terminal", live.memory->sent, restored.memory->sent);
  if (restored.host->replies != live.host->replies)
    Differ("replies to the host", Joined(live.host->replies), Joined(restored.host->replies));
  const std::string state = SessionState(*live.session);
  if (SessionState(*restored.session) != state) Differ("session", state, SessionState(*restored.session));
  // The connection carried over, not one made since on each side.
  const auto since = [](Side& side) {
    using namespace std::chrono;
    return side.telnet ? duration_cast<milliseconds>(side.telnet->ConnectedAt().time_since_epoch()).count() : 0;
  };
  if (since(restored) == since(live) && restored.LinkPart() != live.LinkPart())
    Differ("connection", live.LinkPart(), restored.LinkPart());
  live.memory->sent.clear();
  restored.memory->sent.clear();
  live.host->replies.clear();
  restored.host->replies.clear();
}

void RunSession(uint8_t options, std::string_view rest) {
  World world(options);
  Side live(world);
  live.Connect();
  std::unique_ptr<Side> restored;
  // A failed string's drawing waits in the connection.
  bool drawingWaits = false;

  while (rest.size() >= 2) {
    const uint8_t kind = static_cast<uint8_t>(rest[0]) % 6;
    const size_t length = std::min<size_t>(static_cast<uint8_t>(rest[1]), rest.size() - 2);
    const std::string_view piece = rest.substr(2, length);
    rest.remove_prefix(2 + length);
    switch (kind) {
      case 0: {
        const std::string text = "H" + std::string(piece);
        const bool done = live.Host(text);
        if (restored && restored->Host(text) != done) Differ("outcome of a host string", text, "");
        drawingWaits = !done;
        break;
      }
      case 1:
        // Keys reach only a connected session.
        if (!live.telnet) break;
        live.memory->Arrive(piece);
        if (restored) restored->memory->Arrive(piece);
        drawingWaits = false;
        break;
      case 2: {
        const bool done = live.Abort();
        if (restored && restored->Abort() != done) Differ("outcome of an abort", "", "");
        drawingWaits = !done;
        break;
      }
      case 4:
        live.HangUp();
        if (restored) restored->HangUp();
        drawingWaits = false;
        break;
      case 5: {
        const bool done = live.Reconnect();
        if (restored && restored->Reconnect() != done) Differ("outcome of a reconnection", "", "");
        drawingWaits = drawingWaits || !done;
        break;
      }
      default: {
        if (drawingWaits) break;
        Side& from = restored ? *restored : live;
        const std::string snapshot = from.Save();
        auto next = std::make_unique<Side>(world);
        next->Restore(snapshot);
        if (RedrawnScreen(*next->session) != RedrawnScreen(*live.session))
          Differ("screen drawn on reconnection", RedrawnScreen(*live.session), RedrawnScreen(*next->session));
        restored = std::move(next);
        live.memory->sent.clear();
        live.host->replies.clear();
        break;
      }
    }
    if (restored) Compare(live, *restored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RunSession(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  quillmark::EventLoop().restart();
  quillmark::EventLoop().poll();
  return 0;
}
