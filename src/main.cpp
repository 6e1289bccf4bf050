// quillmark: the terminal server. Runs in the foreground until SIGTERM or
// SIGINT, then shuts down in order and exits 0.

#include "common/Asio.h"
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/EventLoop.h"
#include "common/Settings.h"
#include "common/Trace.h"
#include "shell/StayUp.h"

using namespace quillmark;

namespace {

const char kUsage[] =
    "Usage: quillmark [/developer | /remove | --help | --version]\n"
    "\n"
    "The Quillmark terminal server. Terminals connect over telnet, host\n"
    "applications on the base port. Runs in the foreground until SIGTERM or\n"
    "SIGINT.\n"
    "\n"
    "  /developer  also echo every trace line to standard error\n"
    "  /remove     delete the settings file and exit\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUILLMARK_SETTINGS           settings file (default $XDG_CONFIG_HOME/quillmark/settings.toml)\n"
    "  QUILLMARK_TRACE              trace file, or - for standard error\n"
    "                               (default $XDG_STATE_HOME/quillmark/trace.log)\n"
    "  QUILLMARK_TRACE_LEVEL        0 to 3, default 3\n"
    "  QUILLMARK_INTERFACE_ADDRESS  the interface address to listen on besides 127.0.0.1\n";

std::string CommandLine(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text.push_back(' ');
    text.append(argv[i]);
  }
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Lets queued output reach its peers and posted releases run, for a moment.
void Drain() {
  auto& loop = EventLoop();
  loop.restart();
  loop.run_for(std::chrono::milliseconds(200));
  loop.restart();
  loop.poll();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string commandLine = CommandLine(argc, argv);
  if (commandLine == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (commandLine == "--version") {
    std::printf("quillmark %s\n", QUILLMARK_VERSION);
    return 0;
  }
  const std::string lowered = Lower(commandLine);
  SettingsStore settings(SettingsStore::DefaultPath());
  if (lowered == "/remove") {
    try {
      settings.RemoveFile();
    } catch (...) {
    }
    return 0;
  }

  ProcessTrace processTrace;
  try {
    processTrace.Open("Quillmark", "Quillmark");
    if (lowered == "/developer") processTrace.EchoToStandardError();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmark: %s\n", e.what());
    return 1;
  }

  {
    StayUp stayUp(processTrace, settings);
    asio::signal_set closeRequest(EventLoop(), SIGTERM, SIGINT);
    closeRequest.async_wait([&](const asio::error_code& ec, int) {
      if (ec) return;
      stayUp.QueryUnload();
      EventLoop().stop();
    });
    stayUp.Form_Load();
    EventLoop().run();
    Drain();
  }
  Drain();
  processTrace.Flush();
  return 0;
}
