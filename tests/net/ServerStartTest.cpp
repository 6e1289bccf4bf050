// Reading the settings at start-up: what a missing, partial or broken file
// leaves, and how the failure is reported.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/Settings.h"
#include "common/Trace.h"
#include "config/Config.h"
#include "net/Server.h"

namespace quillmark {
namespace {

// Starts a server on a settings file in a directory of its own and collects what it traces. The
// members depend on each other in the order they are declared: the path needs the directory, the
// store the path and the server the store.
struct Started {
  explicit Started(const std::string& text, bool write = true) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before Initialize reads it.
    if (write) std::ofstream(path) << text;
    trace.AddSink(sink);
    server.Initialize(&trace);
  }
  ~Started() {
    // The file has to go first, since rmdir removes only an empty directory. Where no file was
    // written, remove just fails and the result is ignored.
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
  int Reports() const {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.level == 'E';
    return n;
  }
  static std::string MakeDir() {
    // mkdtemp writes the final name over the X's, so it needs a writable array.
    char templ[] = "/tmp/quillmark-start-XXXXXX";
    return ::mkdtemp(templ);
  }
  std::string dir = MakeDir();
  std::string path = dir + "/settings.toml";
  std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
  ProcessTrace trace;
  SettingsStore store{path};
  Server server{store};
};

void ExpectDefaults(const Config& c) {
  EXPECT_EQ(c.TelnetPort, 23);
  EXPECT_EQ(c.BasePort, 7001);
  EXPECT_EQ(c.Password, "*");
  EXPECT_EQ(c.Entry, ".");
  EXPECT_FALSE(c.UpperCase);
  EXPECT_EQ(c.LockH, "LOCK-H");
  EXPECT_EQ(c.NoAccess, "NO ACCESS ALLOWED");
  EXPECT_EQ(c.SessionInactivityTimeout, 30);
  EXPECT_TRUE(c.TcpNoDelayEnabled);
  // The literal is split because the hex escape would otherwise take in the "0" as a further
  // digit.
  EXPECT_EQ(c.RestartTerminalMsg, std::string("RF\xFD" "0"));
  EXPECT_TRUE(c.Map().empty());
}

TEST(ServerStart, AMissingFileGivesEveryDefault) {
  Started s("", false);
  ExpectDefaults(s.server.Config());
  EXPECT_EQ(s.Reports(), 0);
}

TEST(ServerStart, AnEmptyFileGivesEveryDefault) {
  Started s("");
  ExpectDefaults(s.server.Config());
  EXPECT_EQ(s.Reports(), 0);
}

TEST(ServerStart, AFileThatIsNotTomlIsReportedAndTheDefaultsStand) {
  Started s("TelnetPort = = 5\n[broken");
  ExpectDefaults(s.server.Config());
  EXPECT_EQ(s.Reports(), 1);
  EXPECT_EQ(s.sink->Count("Initialize", "not valid TOML"), 1);
  EXPECT_EQ(s.sink->Lines().back().channel, "Server");
}

// Defaults are filled in as the settings are read, not beforehand. Entry is not in the file and
// still gets ".", because it is read before UpperCase; LockH comes after it and stays empty,
// although the file says "WAIT".
TEST(ServerStart, ABadValueEndsReadingThereAndIsReportedOnce) {
  Started s("TelnetPort = 2323\nBasePort = 7002\nPassword = \"#\"\nUpperCase = \"yes\"\nLockH = \"WAIT\"\n"
            "Map1 = \"127.0.0.1,127.0.0.1,1,4,False,16,40,VT220\"\n");
  const Config& c = s.server.Config();
  EXPECT_EQ(c.TelnetPort, 2323);
  EXPECT_EQ(c.BasePort, 7002);
  EXPECT_EQ(c.Password, "#");
  EXPECT_EQ(c.Entry, ".");
  // From the failing value on, everything keeps its initial value.
  EXPECT_FALSE(c.UpperCase);
  EXPECT_EQ(c.LockH, "");
  EXPECT_EQ(c.SessionInactivityTimeout, 0);
  EXPECT_TRUE(c.TcpNoDelayEnabled);
  EXPECT_EQ(c.RestartTerminalMsg, "");
  EXPECT_TRUE(c.Map().empty());
  EXPECT_EQ(s.Reports(), 1);
  EXPECT_EQ(s.sink->Count("Initialize", "(13) line 4: UpperCase = \"yes\" is neither True, False nor a number"), 1);
}

// TelnetPort is read first, so its failure leaves even the valid BasePort at 0 instead of 7002.
TEST(ServerStart, ANonNumericTelnetPortLeavesEveryInitialValue) {
  Started s("TelnetPort = \"twenty-three\"\nBasePort = 7002\n");
  const Config& c = s.server.Config();
  EXPECT_EQ(c.TelnetPort, 0);
  EXPECT_EQ(c.BasePort, 0);
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.NoAccess, "");
  EXPECT_EQ(s.Reports(), 1);
}

}  // namespace
}  // namespace quillmark
