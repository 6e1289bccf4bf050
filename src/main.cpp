// quillmark: the terminal server. Runs in the foreground until SIGTERM or
// SIGINT, then shuts down in order and exits 0 (1 when a listener could not
// be opened); SIGHUP reopens the trace and reads the settings again;
// SIGUSR2 hands everything over to the program at its own path (a live
// upgrade) and exits 0.

#include "common/Asio.h"
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/EventLoop.h"
#include "common/Settings.h"
#include "common/Trace.h"
#include "common/TraceWords.h"
#include "config/SettingsCheck.h"
#include "net/SecureFiles.h"
#include "shell/StayUp.h"
#include "shell/UpgradeCommand.h"
#include "shell/UpgradeSignal.h"
#include "web/EnrollCommand.h"

using namespace quillmark;

namespace {

// What `--upgrade` reads in a process's executable before it signals it.
[[gnu::used, gnu::section(QUILLMARK_SERVER_SECTION)]] constexpr auto kServerExecutable = std::to_array(kServerMark);

const char kUsage[] =
    "Usage: quillmark [/developer | /remove | --check | --upgrade PID | --promote PID |\n"
    "                  --enroll ID [--name NAME] | --help | --version]\n"
    "\n"
    "The Quillmark terminal server. Terminals connect over telnet, host\n"
    "applications on the base port. Runs in the foreground until SIGTERM or\n"
    "SIGINT; SIGHUP opens the trace file again and reads the settings again\n"
    "(a file with an error changes nothing); SIGUSR2 upgrades it live: the\n"
    "program at its path takes over every session and connection.\n"
    "\n"
    "  /developer  also echo every trace line to standard error\n"
    "  /remove     delete the settings file and exit\n"
    "  --check     read the settings and the files they name as the server\n"
    "              would, start nothing; print every problem (standard error)\n"
    "              and a summary (standard output); exit 1 when something would\n"
    "              be left out or not opened\n"
    "  --upgrade PID  upgrade the server PID live and wait: exit 0 and print the\n"
    "              new server's PID once it serves, 1 when the upgrade failed\n"
    "              (PID goes on serving) or there is no such server\n"
    "  --enroll ID [--name NAME]  enrol a web terminal as terminal ID (or a range\n"
    "              N-M: the lowest free ID of it): print the address that enrols\n"
    "              the device, also as a QR code\n"
    "  --promote PID  make the standby PID the active and wait: exit 0 and print\n"
    "              PID once it serves, 1 when it could not be promoted\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUILLMARK_SETTINGS           settings file (default $XDG_CONFIG_HOME/quillmark/settings.toml)\n"
    "  QUILLMARK_TRACE              trace file, or - for standard error\n"
    "                               (default $XDG_STATE_HOME/quillmark/trace.log)\n"
    "  QUILLMARK_TRACE_LEVEL        0 to 3, default 3\n"
    "  QUILLMARK_TRACE_MAX_BYTES    the trace file is rolled at this size (default 67108864, 0: never)\n"
    "  QUILLMARK_TRACE_KEEP         rolled trace files kept (default 7)\n"
    "  QUILLMARK_INTERFACE_ADDRESS  the interface address to listen on besides 127.0.0.1\n"
    "  QUILLMARK_UPGRADE_PROGRAM    the program a live upgrade starts (default: this one's path)\n";

// Joins the arguments with single spaces. Comparing the result with one option therefore matches
// only when that option stands alone: "--help --check" equals neither.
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
void Drain(ErrorObject& loopErrors) {
  auto& loop = EventLoop();
  // A loop that was stopped or ran out of work returns at once until it is restarted, so both
  // passes need this. The first gives output up to 200 ms to leave, the second runs what is ready
  // by then.
  loop.restart();
  RunEventLoopFor(loop, loopErrors, std::chrono::milliseconds(200));
  loop.restart();
  PollEventLoop(loop, loopErrors);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away never ends the process, nor a stray signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string commandLine = CommandLine(argc, argv);
  if (commandLine == "--help" || commandLine == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--upgrade") {
    if (argc == 3) return RunUpgradeCommand(argv[2], std::cout, std::cerr);
    std::fprintf(stderr, "quillmark: --upgrade needs one PID\n\n%s", kUsage);
    return 2;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--enroll") {
    SettingsStore settings(SettingsStore::DefaultPath());
    return RunEnrollCommand(std::vector<std::string>(argv + 2, argv + argc), settings, std::cout, std::cerr);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--promote") {
    if (argc == 3) return RunPromoteCommand(argv[2], std::cout, std::cerr);
    std::fprintf(stderr, "quillmark: --promote needs one PID\n\n%s", kUsage);
    return 2;
  }
  if (commandLine == "--version") {
    std::printf("quillmark %s\n", QUILLMARK_VERSION);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' || (argc == 2 && commandLine == "--check")) continue;
    std::fprintf(stderr, "quillmark: unknown option '%s'\n\n%s", argv[i], kUsage);
    return 2;
  }
  SettingsStore settings(SettingsStore::DefaultPath());
  if (commandLine == "--check") return CheckSettings(settings, std::cout, std::cerr, CheckSecureFiles);
  const std::string lowered = Lower(commandLine);
  if (lowered == "/remove") {
    try {
      if (settings.RemoveFile())
        std::fprintf(stderr, "quillmark: removed the settings file %s\n", settings.Path().c_str());
      else
        std::fprintf(stderr, "quillmark: there was no settings file at %s\n", settings.Path().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quillmark: %s\n", e.what());
    }
    return 0;
  }

  // Before the trace's thread starts, so that no thread takes SIGUSR2.
  UpgradeSignal::Block(SIGUSR2);
  UpgradeSignal::Block(SIGUSR1);
  ProcessTrace processTrace;
  try {
    processTrace.Open("Quillmark", "Quillmark");
    if (lowered == "/developer") processTrace.EchoToStandardError();
    // Until the listeners are open, errors reach the journal even when the trace goes to a file.
    if (!processTrace.WritesToStandardError()) processTrace.CopyErrorsToStandardError(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmark: %s\n", e.what());
    return 1;
  }

  ErrorObject loopErrors = processTrace.CreateObjectTrace("Quillmark", "StayUp").ErrorObject();
  int status = 0;
  {
    StayUp stayUp(processTrace, settings);
    asio::signal_set closeRequest(EventLoop(), SIGTERM, SIGINT);
    closeRequest.async_wait([&](const asio::error_code& ec, int) {
      if (ec) return;
      stayUp.QueryUnload();
      EventLoop().stop();
    });
    // SIGHUP: an outside rotation moved the trace file away, or the
    // service's reload; the settings are read again after the trace.
    asio::signal_set reopenRequest(EventLoop(), SIGHUP);
    std::function<void(const asio::error_code&, int)> reopen = [&](const asio::error_code& ec, int) {
      if (ec) return;
      processTrace.Reopen();
      processTrace.CreateObjectTrace("Quillmark", "StayUp")
          .WriteTrace(1, trace_words::kReopenTrace, "The trace file has been opened again.");
      // A refused reload reaches the journal, as a start-up's errors do.
      if (!processTrace.WritesToStandardError()) processTrace.CopyErrorsToStandardError(true);
      stayUp.Reload();
      processTrace.CopyErrorsToStandardError(false);
      reopenRequest.async_wait(reopen);
    };
    reopenRequest.async_wait(reopen);
    // SIGUSR2: a live upgrade. Once the successor serves, this process ends
    // here: no shutdown step runs, so no host hears of any session ending
    // and no connection is shut.
    stayUp.AllowUpgrade(std::vector<std::string>(argv, argv + argc), [&] {
      processTrace.FlushAtExit();
      std::_Exit(0);
    });
    UpgradeSignal upgradeRequest(SIGUSR2, [&](UpgradeWaiter waiter) { stayUp.StartUpgrade(waiter); });
    UpgradeSignal promoteRequest(SIGUSR1, [&](UpgradeWaiter waiter) { stayUp.Promote(waiter); });
    stayUp.Form_Load();
    processTrace.CopyErrorsToStandardError(false);
    RunEventLoop(EventLoop(), loopErrors);
    Drain(loopErrors);
    status = stayUp.ExitStatus();
  }
  Drain(loopErrors);
  processTrace.Flush();
  return status;
}
