// cmake --install into a temporary prefix gives a working tree: the
// programs, the example settings as committed, a unit naming them, the
// manual page, and the installed server runs with the installed settings.
// cpack gives the two Debian packages an admin installs: their layout and
// control files, the unit's hardening and checks, and what the maintainer
// scripts do on install, upgrade, removal and purge.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "e2e/Harness.h"
#include "e2e/ToolProcess.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ReplaceLine(std::string& text, const std::string& start, const std::string& with) {
  size_t at = text.find("\n" + start);
  ASSERT_NE(at, std::string::npos) << start;
  size_t end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, with);
}

// A program found on PATH, through env, which exits 127 when there is none.
ToolResult Program(std::vector<std::string> argv, std::chrono::milliseconds limit = 60000ms) {
  argv.insert(argv.begin(), "/usr/bin/env");
  return RunTool(argv, "", limit);
}

bool Have(const std::string& program) { return Program({"sh", "-c", "command -v " + program}).status == 0; }

// What the packages hold as settings: the example as committed, or as it is
// outside a git checkout.
std::string CommittedExample() {
  ToolResult git = Program({"git", "-C", QUILLMARK_SOURCE_DIR, "show", "HEAD:examples/quillmark.toml"});
  if (git.status == 0) return git.out;
  return Read(fs::path(QUILLMARK_SOURCE_DIR) / "examples/quillmark.toml");
}

std::string Gunzip(const fs::path& p) { return Program({"gzip", "-dc", p.string()}).out; }

TEST(Install, ATemporaryPrefixHoldsAWorkingTree) {
  quillmark::testing::TempDir dir;
  const std::filesystem::path prefix = dir.Path() / "prefix";
  ToolResult install = RunTool({QUILLMARK_CMAKE_COMMAND, "--install", QUILLMARK_BUILD_DIR, "--prefix",
                                prefix.string()},
                               "", 60000ms);
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  for (const char* program : {"quillmark", "quillmark-host", "quillmark-demo-host", "quillmark-replay"}) {
    auto p = prefix / "bin" / program;
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_NE(std::filesystem::status(p).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
  }
  const auto settings = prefix / "etc/quillmark/quillmark.toml";
  EXPECT_EQ(Read(settings), CommittedExample());
  EXPECT_EQ(Read(prefix / "share/doc/quillmark/quillmark.toml"), CommittedExample());
  EXPECT_EQ(Gunzip(prefix / "share/doc/quillmark/changelog.gz"),
            Read(fs::path(QUILLMARK_SOURCE_DIR) / "packaging/debian/changelog"));
  EXPECT_TRUE(fs::exists(prefix / "share/doc/quillmark/copyright"));
  EXPECT_TRUE(fs::exists(prefix / "share/man/man8/quillmark.8.gz"));
  const std::string unit = Read(prefix / "lib/systemd/system/quillmark.service");
  EXPECT_NE(unit.find("ExecStart=" + (prefix / "bin/quillmark").string() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=QUILLMARK_SETTINGS=" + settings.string() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=QUILLMARK_TRACE="), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
  EXPECT_NE(unit.find("AmbientCapabilities=CAP_NET_BIND_SERVICE"), std::string::npos);
  EXPECT_NE(unit.find("DynamicUser=yes"), std::string::npos);
  // The SSH keys of a packaged install: no home directory needed.
  EXPECT_NE(unit.find("StateDirectory=quillmark\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=XDG_STATE_HOME=/var/lib\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=XDG_CONFIG_HOME=/etc\n"), std::string::npos);
  EXPECT_NE(unit.find("/etc/quillmark/authorized_keys"), std::string::npos);

  // The installed server with the installed settings. Only the two port
  // lines change, to ports that are free now (a developer's server may hold
  // 2323 and 7001).
  std::string text = Read(settings);
  const int telnet = FreePort(), base = FreePort();
  ReplaceLine(text, "TelnetPort = ", "TelnetPort = " + std::to_string(telnet));
  ReplaceLine(text, "BasePort = ", "BasePort = " + std::to_string(base));
  const std::string runSettings = dir.Write("run.toml", text);
  BackgroundTool server({"/usr/bin/env", "QUILLMARK_SETTINGS=" + runSettings,
                         "QUILLMARK_TRACE=" + dir.File("trace.log"), "QUILLMARK_INTERFACE_ADDRESS=127.0.0.1",
                         (prefix / "bin/quillmark").string()});
  ASSERT_TRUE(WaitForPort(base, 5000ms));
  HostClient host(base, "127.0.0.1");
  TerminalClient t(telnet, "127.0.0.14");  // the example's range: terminal 14, VT100
  ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H"));
  host.SendFrame(0, "T");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"14I"});
  // The installed console talks to it too.
  ToolResult console = RunTool({(prefix / "bin/quillmark-host").string(), "-p", std::to_string(base), "-b",
                                "127.0.0.6"},
                               "0E\n");
  EXPECT_EQ(console.out, "> 0 E\n< 0 P -- base: enabled (answer to E)\n");
  server.Terminate();
  EXPECT_EQ(server.Wait(), 0);
}


// The two packages, built by cpack from this build into a folder of the
// test's own, unpacked beside them.
struct Packages {
  quillmark::testing::TempDir dir;
  fs::path server, replay;  // the .deb files
  fs::path root;            // the server's package unpacked
  fs::path control;         // its control files
  std::string error;
};

std::unique_ptr<Packages> Build() {
  auto p = std::make_unique<Packages>();
  ToolResult cpack = Program({QUILLMARK_CPACK_COMMAND, "-G", "DEB", "--config",
                          std::string(QUILLMARK_BUILD_DIR) + "/CPackConfig.cmake", "-B", p->dir.Path().string()},
                         120000ms);
  if (cpack.status != 0) {
    p->error = "cpack failed: " + cpack.out + cpack.err;
    return p;
  }
  for (const auto& entry : fs::directory_iterator(p->dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("quillmark_", 0) == 0 && entry.path().extension() == ".deb") p->server = entry.path();
    if (name.rfind("quillmark-replay_", 0) == 0 && entry.path().extension() == ".deb") p->replay = entry.path();
  }
  if (p->server.empty() || p->replay.empty()) {
    p->error = "cpack made no quillmark and quillmark-replay packages: " + cpack.out;
    return p;
  }
  p->root = p->dir.Path() / "root";
  p->control = p->dir.Path() / "control";
  ToolResult x = Program({"dpkg-deb", "-x", p->server.string(), p->root.string()});
  ToolResult e = Program({"dpkg-deb", "-e", p->server.string(), p->control.string()});
  if (x.status != 0 || e.status != 0) p->error = "dpkg-deb cannot unpack: " + x.err + e.err;
  return p;
}

std::string Field(const fs::path& deb, const std::string& name) {
  ToolResult r = Program({"dpkg-deb", "-f", deb.string(), name});
  std::string value = r.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// dpkg-deb -c: each path with its mode and owner.
struct Entry {
  std::string mode, owner;
};
std::map<std::string, Entry> Contents(const fs::path& deb) {
  std::map<std::string, Entry> entries;
  std::istringstream lines(Program({"dpkg-deb", "-c", deb.string()}).out);
  std::string mode, owner, size, day, time, path;
  while (lines >> mode >> owner >> size >> day >> time >> path) {
    std::string rest;
    std::getline(lines, rest);  // " -> target" of a link
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    entries[path] = {mode, owner};
  }
  return entries;
}

TEST(Package, TheServerAndTheReplayArePackagedAsAnAdminExpects) {
  if (!Have("dpkg-deb") || !Have("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed (scripts/bootstrap installs it)";
  auto p = Build();
  ASSERT_TRUE(p->error.empty()) << p->error;

  // -I: the control fields. The server needs no libvterm: only the replay does.
  EXPECT_EQ(Field(p->server, "Package"), "quillmark");
  EXPECT_EQ(Field(p->server, "Version"), QUILLMARK_PROJECT_VERSION);
  EXPECT_EQ(Field(p->server, "Section"), "net");
  const std::string depends = Field(p->server, "Depends");
  EXPECT_EQ(depends.find("libvterm"), std::string::npos) << depends;
  for (const char* library : {"libssl3", "libssh-4", "libsystemd0", "libtomlplusplus3"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  EXPECT_EQ(Field(p->server, "Suggests"), "quillmark-replay");
  EXPECT_EQ(Field(p->replay, "Package"), "quillmark-replay");
  EXPECT_NE(Field(p->replay, "Depends").find("libvterm0"), std::string::npos);
  const std::string info = Program({"dpkg-deb", "-I", p->server.string()}).out;
  for (const char* member : {"conffiles", "postinst", "prerm", "postrm"})
    EXPECT_NE(info.find(std::string(" ") + member), std::string::npos) << member << " in\n" << info;
  EXPECT_EQ(Read(p->control / "conffiles"), "/etc/quillmark/quillmark.toml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const fs::path path = p->control / script;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
    EXPECT_EQ(Read(path).rfind("#!/bin/sh\n", 0), 0u) << script;
    EXPECT_EQ(Program({"sh", "-n", path.string()}).status, 0) << script;
  }

  // -c: the layout, every file root's, programs executable, nothing else
  // beside the server's package's files.
  const std::map<std::string, Entry> server = Contents(p->server);
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/quillmark", "-rwxr-xr-x"},
      {"./usr/bin/quillmark-host", "-rwxr-xr-x"},
      {"./usr/bin/quillmark-demo-host", "-rwxr-xr-x"},
      {"./etc/quillmark/quillmark.toml", "-rw-r--r--"},
      {"./lib/systemd/system/quillmark.service", "-rw-r--r--"},
      {"./usr/share/man/man8/quillmark.8.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/quillmark-host.1.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/quillmark-demo-host.1.gz", "-rw-r--r--"},
      {"./usr/share/doc/quillmark/copyright", "-rw-r--r--"},
      {"./usr/share/doc/quillmark/changelog.gz", "-rw-r--r--"},
      {"./usr/share/doc/quillmark/README.md", "-rw-r--r--"},
      {"./usr/share/doc/quillmark/quillmark.toml", "-rw-r--r--"},
  };
  for (const auto& [path, mode] : expected) {
    auto it = server.find(path);
    ASSERT_NE(it, server.end()) << path;
    EXPECT_EQ(it->second.mode, mode) << path;
  }
  for (const auto& [path, entry] : server) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    if (entry.mode[0] == 'd') continue;
    EXPECT_TRUE(expected.count(path)) << "unexpected " << path;
  }
  const std::map<std::string, Entry> replay = Contents(p->replay);
  for (const char* path : {"./usr/bin/quillmark-replay", "./usr/share/doc/quillmark-replay/copyright",
                           "./usr/share/doc/quillmark-replay/changelog.gz",
                           "./usr/share/man/man1/quillmark-replay.1.gz"})
    EXPECT_TRUE(replay.count(path)) << path;
  EXPECT_FALSE(replay.count("./usr/bin/quillmark"));

  // The conffile is the example as committed, never a working copy.
  EXPECT_EQ(Read(p->root / "etc/quillmark/quillmark.toml"), CommittedExample());
  // The changelog in Debian's format, for this version.
  const std::string changelog = Gunzip(p->root / "usr/share/doc/quillmark/changelog.gz");
  EXPECT_EQ(changelog, Read(fs::path(QUILLMARK_SOURCE_DIR) / "packaging/debian/changelog"));
  const fs::path plain = p->dir.Path() / "changelog";
  std::ofstream(plain) << changelog;
  ToolResult parsed = Program({"dpkg-parsechangelog", "-l", plain.string(), "-S", "Version"});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out, std::string(QUILLMARK_PROJECT_VERSION) + "\n");
  EXPECT_NE(Read(p->root / "usr/share/doc/quillmark/copyright")
                .find("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
            std::string::npos);
}

// The manual pages render without a warning, and quillmark(8) names every
// switch and every environment variable that quillmark --help lists.
TEST(Package, TheManualPagesRenderAndNameEverySwitchAndVariable) {
  if (!Have("man")) GTEST_SKIP() << "man is not installed (scripts/bootstrap installs man-db)";
  quillmark::testing::TempDir dir;
  const fs::path prefix = dir.Path() / "prefix";
  ASSERT_EQ(Program({QUILLMARK_CMAKE_COMMAND, "--install", QUILLMARK_BUILD_DIR, "--prefix", prefix.string()}).status, 0);
  for (const char* page : {"man1/quillmark-host.1.gz", "man1/quillmark-demo-host.1.gz", "man1/quillmark-replay.1.gz"}) {
    ToolResult other = Program({"MANPAGER=cat", "man", "--warnings", "-l", (prefix / "share/man" / page).string()});
    EXPECT_EQ(other.status, 0) << page << other.err;
    EXPECT_EQ(other.err, "") << page;
  }
  ToolResult man = Program({"MANPAGER=cat", "MANWIDTH=200", "man", "--warnings", "-l",
                        (prefix / "share/man/man8/quillmark.8.gz").string()});
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.err, "");
  // groff may break a long word with a hyphen at the line's end; the page
  // is read as one line of words.
  const std::string text = std::regex_replace(man.out, std::regex("(\xE2\x80\x90)?\n\\s*"), " ");
  ToolResult help = RunTool({QUILLMARK_BINARY, "--help"}, "");
  ASSERT_EQ(help.status, 0);
  std::vector<std::string> names;
  const std::string usage = help.out.substr(0, help.out.find('\n'));
  const std::regex option("(/[a-z]+|--[a-z]+)"), variable("QUILLMARK_[A-Z_]+");
  for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it) names.push_back(it->str());
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), variable), end; it != end; ++it)
    names.push_back(it->str());
  ASSERT_GE(names.size(), 8u) << help.out;
  for (const std::string& n : names) EXPECT_NE(text.find(n), std::string::npos) << n << " is not in the manual page";
  for (const char* file : {"/etc/quillmark/quillmark.toml", "/etc/quillmark/authorized_keys",
                           "/var/lib/private/quillmark", "/var/log/quillmark/trace.log", "CREDENTIALS_DIRECTORY"})
    EXPECT_NE(text.find(file), std::string::npos) << file;
}

// The unit as installed: hardened to an exposure of at most 3.0, clean for
// systemd-analyze verify, with what the live upgrade and the watchdog need,
// and a start that a settings error fails with the check's words.
TEST(Package, TheUnitIsHardenedVerifiedAndChecksTheSettingsFirst) {
  ToolResult version = Program({"systemd-analyze", "--version"});
  if (version.status == 127) GTEST_SKIP() << "systemd-analyze is not installed (scripts/bootstrap installs systemd)";
  quillmark::testing::TempDir dir;
  const fs::path prefix = dir.Path() / "prefix";
  ASSERT_EQ(Program({QUILLMARK_CMAKE_COMMAND, "--install", QUILLMARK_BUILD_DIR, "--prefix", prefix.string()}).status, 0);
  const fs::path unit = prefix / "lib/systemd/system/quillmark.service";

  ToolResult security = Program({"systemd-analyze", "security", "--offline=yes", "--no-pager", unit.string()});
  if (security.err.find("--offline") != std::string::npos && security.status != 0)
    GTEST_SKIP() << "this systemd-analyze has no --offline: " << security.err;
  std::smatch level;
  const std::string report = security.out + security.err;
  ASSERT_TRUE(std::regex_search(report, level, std::regex("Overall exposure level for quillmark.service: ([0-9.]+)")))
      << report;
  EXPECT_LE(std::stod(level[1]), 3.0) << report;

  // verify finds the programs and, on MANPATH, quillmark(8).
  ToolResult verify = Program({"MANPATH=" + (prefix / "share/man").string(), "SYSTEMD_LOG_COLOR=0", "systemd-analyze",
                           "verify", unit.string()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");

  // The features the hardening keeps: a successor's MAINPID= and READY=
  // (it is not the main process when it says so), the watchdog, the
  // notification and upgrade sockets, netlink for the interface address,
  // and the host's own network and users (port 23 needs the capability in
  // the host's user namespace).
  const std::string text = Read(unit);
  for (const char* line : {"Type=notify\n", "NotifyAccess=all\n", "WatchdogSec=30s\n",
                           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n",
                           "SystemCallFilter=@system-service\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  for (const char* line : {"PrivateNetwork=yes", "PrivateUsers=yes", "IPAddressDeny="})
    EXPECT_EQ(text.find(line), std::string::npos) << line;

  // ExecStartPre= as systemd would run it, with the unit's environment and
  // a settings file with an error: the start fails, with the problem.
  std::smatch pre;
  ASSERT_TRUE(std::regex_search(text, pre, std::regex("\nExecStartPre=(\\S+) --check\n")));
  EXPECT_EQ(pre[1].str(), (prefix / "bin/quillmark").string());
  const std::string broken = dir.Write("broken.toml", "TelnetPort = 2323\nBasePort = \"seven\"\n");
  ToolResult check = Program({"QUILLMARK_SETTINGS=" + broken, "XDG_STATE_HOME=" + dir.File("state"),
                          "XDG_CONFIG_HOME=" + dir.File("config"), pre[1].str(), "--check"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE((check.out + check.err).find("BasePort"), std::string::npos) << check.out << check.err;
  ToolResult good = Program({"QUILLMARK_SETTINGS=" + (prefix / "etc/quillmark/quillmark.toml").string(),
                         "XDG_STATE_HOME=" + dir.File("state"), "XDG_CONFIG_HOME=" + dir.File("config"), pre[1].str(),
                         "--check"});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
}

// The maintainer scripts as dpkg runs them, with systemctl, the Debian
// helpers, policy-rc.d and quillmark replaced by stubs that log their
// arguments. A private mount namespace gives each run its own /run, with or
// without /run/systemd/system (how the scripts tell a running systemd). PATH
// leaves the sbin folders out, so a machine's own policy-rc.d (a container
// has one that forbids every start) is not asked.
struct ScriptCase {
  const char* name;
  std::vector<std::string> args;  // the script and its arguments
  bool systemd = true;            // a running systemd
  bool active = false;            // the service is running
  bool wasEnabled = true;         // deb-systemd-helper was-enabled
  const char* upgrade = "ok";     // quillmark --upgrade: "ok" or "fail"
  int policy = -1;                // policy-rc.d's answer; -1: there is none
  std::vector<std::string> calls;
  const char* out = "";  // what standard output and error must hold
};

const std::string kUnmask = "deb-systemd-helper unmask quillmark.service";
const std::string kWasEnabled = "deb-systemd-helper --quiet was-enabled quillmark.service";
const std::string kEnable = "deb-systemd-helper enable quillmark.service";
const std::string kReload = "systemctl --system daemon-reload";
const std::string kIsActive = "systemctl --quiet is-active quillmark.service";
const std::string kMainPid = "systemctl show --property=MainPID --value quillmark.service";
const std::string kPolicy = "policy-rc.d quillmark.service restart";

const std::vector<ScriptCase> kScriptCases = {
    {"first install: enabled and started", {"postinst", "configure"}, true, false, true, "ok", -1,
     {kUnmask, kWasEnabled, kEnable, kReload, "deb-systemd-invoke start quillmark.service"}},
    {"install where the admin disabled it: kept disabled", {"postinst", "configure"}, true, false, false, "ok", -1,
     {kUnmask, kWasEnabled, "deb-systemd-helper update-state quillmark.service", kReload,
      "deb-systemd-invoke start quillmark.service"}},
    {"install without a running systemd: nothing started", {"postinst", "configure"}, false, false, true, "ok", -1,
     {kUnmask, kWasEnabled, kEnable}},
    {"upgrade of a running server: live", {"postinst", "configure", "0.0.9"}, true, true, true, "ok", -1,
     {kUnmask, kWasEnabled, kEnable, kReload, kIsActive, kMainPid, "quillmark --upgrade 4242"},
     "upgraded live, the server is now PID 4343"},
    {"upgrade whose live upgrade fails: restarted", {"postinst", "configure", "0.0.9"}, true, true, true, "fail", -1,
     {kUnmask, kWasEnabled, kEnable, kReload, kIsActive, kMainPid, "quillmark --upgrade 4242",
      "deb-systemd-invoke restart quillmark.service"},
     "the live upgrade failed; restarting the service"},
    {"upgrade while the policy allows it", {"postinst", "configure", "0.0.9"}, true, true, true, "ok", 0,
     {kUnmask, kWasEnabled, kEnable, kReload, kIsActive, kPolicy, kMainPid, "quillmark --upgrade 4242"}},
    {"upgrade while the policy forbids starting: left alone", {"postinst", "configure", "0.0.9"}, true, true, true,
     "ok", 101, {kUnmask, kWasEnabled, kEnable, kReload, kIsActive, kPolicy}},
    {"upgrade of a stopped service: started as Debian's helpers do", {"postinst", "configure", "0.0.9"}, true, false,
     true, "ok", -1, {kUnmask, kWasEnabled, kEnable, kReload, kIsActive, "deb-systemd-invoke restart quillmark.service"}},
    {"removal: stopped", {"prerm", "remove"}, true, false, true, "ok", -1, {"deb-systemd-invoke stop quillmark.service"}},
    {"upgrade: kept running for the live upgrade", {"prerm", "upgrade", "0.1.1"}, true, true, true, "ok", -1, {}},
    {"after removal: forgotten and masked", {"postrm", "remove"}, true, false, true, "ok", -1,
     {kReload, "deb-systemd-helper mask quillmark.service"}},
};

const char* kStub = R"(#!/bin/sh
name=${0##*/}
echo "$name $*" >> "$STUB_LOG"
case "$name $*" in
  "systemctl --quiet is-active quillmark.service") [ "$STUB_ACTIVE" = yes ] ;;
  "systemctl show --property=MainPID --value quillmark.service") echo 4242 ;;
  "deb-systemd-helper --quiet was-enabled quillmark.service") [ "$STUB_WAS_ENABLED" = yes ] ;;
  "quillmark --upgrade 4242")
    if [ "$STUB_UPGRADE" = ok ]; then echo 4343; else echo "quillmark: the upgrade failed" >&2; exit 1; fi ;;
  policy-rc.d*) exit "$STUB_POLICY" ;;
esac
)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Package, MaintainerScriptsDoWhatDebiansHelpersDoAndUpgradeLive) {
  if (!Have("dpkg-deb") || !Have("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed (scripts/bootstrap installs it)";
  if (Program({"unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs /run"}).status != 0)
    GTEST_SKIP() << "no private mount namespace here (unshare -m needs CAP_SYS_ADMIN): the scripts cannot be run "
                    "without touching this machine's systemd";
  auto p = Build();
  ASSERT_TRUE(p->error.empty()) << p->error;
  for (const ScriptCase& c : kScriptCases) {
    SCOPED_TRACE(c.name);
    quillmark::testing::TempDir dir;
    const fs::path stubs = dir.Path() / "stubs";
    fs::create_directory(stubs);
    const std::string stub = dir.Write("stub", kStub);
    fs::permissions(stub, fs::perms::owner_all);
    for (const char* name : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke", "quillmark"})
      fs::create_symlink(stub, stubs / name);
    if (c.policy >= 0) fs::create_symlink(stub, stubs / "policy-rc.d");
    const std::string log = dir.Write("log", "");
    std::vector<std::string> argv = {
        "unshare", "-m", "--propagation", "private", "sh", "-c",
        std::string("mount -t tmpfs tmpfs /run && ") + (c.systemd ? "mkdir -p /run/systemd/system && " : "") +
            "exec \"$@\"",
        "sh", "env", "-i", "PATH=" + stubs.string() + ":/usr/bin:/bin", "STUB_LOG=" + log,
        std::string("STUB_ACTIVE=") + (c.active ? "yes" : "no"),
        std::string("STUB_WAS_ENABLED=") + (c.wasEnabled ? "yes" : "no"), std::string("STUB_UPGRADE=") + c.upgrade,
        "STUB_POLICY=" + std::to_string(c.policy), "sh", "-e", (p->control / c.args[0]).string()};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    ToolResult run = Program(argv);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Lines(quillmark::testing::TempDir::Read(log)), c.calls);
    EXPECT_NE((run.out + run.err).find(c.out), std::string::npos) << run.out << run.err;
  }
}

// A purge deletes what the service made (its SSH host key and state, its
// trace, under DynamicUser's private/ with the links beside) and keeps what
// an admin put in /etc/quillmark; DPKG_ROOT points it at a tree of the
// test's own, as dpkg --root does.
TEST(Package, PurgeDeletesTheServicesStateAndKeepsTheAdminsFiles) {
  if (!Have("dpkg-deb") || !Have("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed (scripts/bootstrap installs it)";
  auto p = Build();
  ASSERT_TRUE(p->error.empty()) << p->error;
  quillmark::testing::TempDir dir;
  const fs::path root = dir.Path() / "root";
  for (const char* d : {"var/lib/private/quillmark", "var/log/private/quillmark", "etc/quillmark", "var/lib/other"})
    fs::create_directories(root / d);
  std::ofstream(root / "var/lib/private/quillmark/ssh_host_ed25519_key") << "key";
  std::ofstream(root / "var/log/private/quillmark/trace.log") << "trace";
  std::ofstream(root / "etc/quillmark/authorized_keys") << "terminal-ids=\"20\" ssh-ed25519 AAAA";
  fs::create_directory_symlink("private/quillmark", root / "var/lib/quillmark");
  fs::create_directory_symlink("private/quillmark", root / "var/log/quillmark");
  const fs::path stubs = dir.Path() / "stubs";
  fs::create_directory(stubs);
  const std::string stub = dir.Write("stub", kStub);
  fs::permissions(stub, fs::perms::owner_all);
  for (const char* name : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"}) fs::create_symlink(stub, stubs / name);
  const std::string log = dir.Write("log", "");
  ToolResult run = Program({"-i", "PATH=" + stubs.string() + ":/usr/bin:/bin", "STUB_LOG=" + log,
                        "DPKG_ROOT=" + root.string(), "sh", "-e", (p->control / "postrm").string(), "purge"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(quillmark::testing::TempDir::Read(log)), (std::vector<std::string>{"deb-systemd-helper purge quillmark.service",
                                                                  "deb-systemd-helper unmask quillmark.service"}));
  for (const char* gone : {"var/lib/private/quillmark", "var/log/private/quillmark", "var/lib/quillmark",
                           "var/log/quillmark"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
  EXPECT_TRUE(fs::exists(root / "etc/quillmark/authorized_keys"));
  EXPECT_TRUE(fs::exists(root / "var/lib/other"));
}

}  // namespace
}  // namespace e2e
