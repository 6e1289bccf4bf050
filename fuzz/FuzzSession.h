#pragma once
// A terminal session with nothing attached, for the fuzz targets: drawing
// goes nowhere and replies fail as they do when no host is connected.

#include <memory>

#include "client/OfflineClient.h"
#include "common/Trace.h"
#include "config/Config.h"
#include "net/Base.h"
#include "terminal/Terminal.h"

namespace quillmark::fuzz {

struct Session {
  Session() {
    process.SetLevel(0);
    config.Password = "*";
    config.Entry = ".";
    config.LockH = "LOCK-H";
    config.AddMapValue("127.0.0.10,127.0.0.19,10,19,False,16,40,VT220");
    base.Initialize(&process, root, &config);
    terminal.Initialize(&process, root, &base, 10);
    terminal.Client(&OfflineClient::Instance());
    terminal.Initialized();
  }
  ~Session() { terminal.Terminate(); }

  ProcessTrace process;
  ObjectTrace root = process.CreateObjectTrace("Quillmark", "Fuzz");
  Config config;
  Base base;
  Terminal terminal;
};

}  // namespace quillmark::fuzz
