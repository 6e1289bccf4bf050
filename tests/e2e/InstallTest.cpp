// cmake --install into a temporary prefix gives a working tree: the three
// programs, the example settings and a unit naming them, and the installed
// server runs with the installed settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/Harness.h"
#include "e2e/ToolProcess.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

std::string Read(const std::filesystem::path& p) {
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

TEST(Install, ATemporaryPrefixHoldsAWorkingTree) {
  quillmark::testing::TempDir dir;
  const std::filesystem::path prefix = dir.Path() / "prefix";
  ToolResult install = RunTool({QUILLMARK_CMAKE_COMMAND, "--install", QUILLMARK_BUILD_DIR, "--prefix",
                                prefix.string()},
                               "", 60000ms);
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  for (const char* program : {"quillmark", "quillmark-host", "quillmark-demo-host"}) {
    auto p = prefix / "bin" / program;
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_NE(std::filesystem::status(p).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
  }
  const auto settings = prefix / "etc/quillmark/quillmark.toml";
  EXPECT_EQ(Read(settings), Read(std::filesystem::path(QUILLMARK_SOURCE_DIR) / "examples/quillmark.toml"));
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

}  // namespace
}  // namespace e2e
