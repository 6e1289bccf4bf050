#pragma once
// A terminal session with nothing attached, for the fuzz targets: drawing
// goes nowhere and replies fail as they do when no host is connected.

#include <memory>
#include <string_view>

#include "client/OfflineClient.h"
#include "client/VT100.h"
#include "common/EventLoop.h"
#include "common/Trace.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Terminals.h"
#include "terminal/Terminal.h"

namespace quillmark::fuzz {

// Runs what an input left on the event loop (cancelled escape timers,
// objects released later), so nothing piles up from one input to the next.
inline void DrainEventLoop() {
  EventLoop().restart();
  EventLoop().poll();
}

// The parser's key events, handed to the session as the telnet connection
// does; a key that fails is dropped, as the connection's trap would.
struct Keys : VT100Events {
  explicit Keys(Terminal& t) : terminal(t) {}
  template <class F>
  void Guard(F f) {
    try {
      f();
    } catch (const std::exception&) {
    }
  }
  void mobjVT100_evtFunctionKey(int32_t n) override { Guard([&] { terminal.FunctionKey(n); }); }
  void mobjVT100_evtKeyPress(std::string_view c) override { Guard([&] { terminal.KeyPress(c); }); }
  void mobjVT100_evtUpKey() override { Guard([&] { terminal.UpKey(); }); }
  void mobjVT100_evtDownKey() override { Guard([&] { terminal.DownKey(); }); }
  void mobjVT100_evtLeftKey() override { Guard([&] { terminal.LeftKey(); }); }
  void mobjVT100_evtRightKey() override { Guard([&] { terminal.RightKey(); }); }
  Terminal& terminal;
};

struct Session {
  explicit Session(IClient& client = OfflineClient::Instance(),
                   std::string_view mapValue = "127.0.0.10,127.0.0.19,10,19,False,16,40,VT220") {
    process.SetLevel(0);
    config.Password = "*";
    config.Entry = ".";
    config.LockH = "LOCK-H";
    config.AddMapValue(mapValue);
    base.Initialize(&process, root, &config, &registry);
    terminal.Initialize(&process, root, &config, 10);
    terminal.Client(&client);
    terminal.Initialized();
  }
  ~Session() {
    terminal.Terminate();
    DrainEventLoop();
  }

  ProcessTrace process;
  ObjectTrace root = process.CreateObjectTrace("Quillmark", "Fuzz");
  Config config;
  Terminals registry;
  Base base;
  Terminal terminal;
};

}  // namespace quillmark::fuzz
