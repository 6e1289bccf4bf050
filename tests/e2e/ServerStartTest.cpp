// Start-up as an operator meets it: `--check` and the start-up trace tell
// the same problems in the same words, a listener that cannot open is one
// readable line and exit status 1, and the command line refuses what it
// does not know.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/Harness.h"
#include "e2e/SecureTerminals.h"
#include "e2e/ToolProcess.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

// `quillmark ARGS` with the settings file of `server`, to its end.
ToolResult RunQuillmark(const Server& server, std::vector<std::string> args, Streams streams = Streams::Apart) {
  ::setenv("QUILLMARK_SETTINGS", server.SettingsPath().c_str(), 1);
  ::setenv("QUILLMARK_TRACE", server.TracePath().c_str(), 1);
  ::setenv("QUILLMARK_INTERFACE_ADDRESS", "127.0.0.1", 1);
  // The list is taken by value, so putting the program's path in front leaves the caller's own
  // list as it was; TheCommandLine can still label its cases with args[0].
  args.insert(args.begin(), QUILLMARK_BINARY);
  // The variables set above stay in this test process after the call, and a later child inherits
  // them. A test that needs one absent has to unset it itself and start the program through
  // RunTool directly. The run has 15 seconds to end.
  ToolResult result = RunTool(args, "", std::chrono::milliseconds(15000), streams);
  ExpectNoSanitizerReport(result.err);
  return result;
}

// `quillmark --check`: its problems (standard error) and its summary
// (standard output) as one text, in the order written.
ToolResult RunCheck(const Server& server) { return RunQuillmark(server, {"--check"}, Streams::Together); }

// Files the secure settings name, made once: good ones, and things that
// are not what they should be.
struct Material {
  // Declared before the constructor runs, because everything made there goes into this folder.
  quillmark::testing::TempDir dir;
  // Builds a path whether or not the file is there: BrokenFiles asks for "@STATE@/host_key", which
  // is never made here and serves as a placeholder that the test swaps for another folder.
  std::string Path(const std::string& name) const { return dir.File(name); }

  // A constructor cannot use the ASSERT macros, which return from the function they stand in, so a
  // failed command is recorded as an EXPECT failure and the remaining files are still made.
  Material() {
    const std::string d = dir.Path().string();
    // Each run makes a private key and its ".pub" beside it. The private "device" key later serves
    // as a good SSH host key, and "device.pub" as a file that is readable but not a private key.
    for (const char* key : {"device", "shared"})
      EXPECT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -C " + std::string(key) + " -f " + d + "/" + key));
    // A self-signed certificate with its key, left unencrypted by -nodes so that no passphrase is
    // asked for. One day is long enough because each run of the tests makes its own.
    EXPECT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                      "-subj /CN=quillmark -keyout " + d + "/server.key -out " + d + "/server.crt 2>/dev/null"));
    // A pipe nobody writes to: a plain blocking open for reading would wait for a writer without
    // end, so a program that opened it before looking at its type would hang here.
    EXPECT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder"));
    // The text ends with the newline ssh-keygen writes, and the lines joined below rely on it for
    // their line breaks.
    const std::string key = quillmark::testing::TempDir::Read(Path("device.pub"));
    dir.Write("authorized_keys", "terminal-ids=\"eleven\" " + key + "terminal-ids=\"19-10\" " + key +
                                     "terminal-ids=\"0\" " + key + "terminal-ids=\"5\"\n" +
                                     "terminal-ids=\"3\" " + key + "# the shared handhelds\n" +
                                     "terminal-ids=\"2-9\" " +
                                     quillmark::testing::TempDir::Read(Path("shared.pub")));
  }
};

// The first call makes the files, so a run of tests that need none does not start ssh-keygen or
// openssl. The object is never deleted, so the paths handed out do not depend on the order in
// which statics are destroyed at exit.
Material& Files() {
  static Material* material = new Material();
  return *material;
}

// Gives the lines that begin with the prefix, with the prefix cut off: for "error: ", the line
// "error: TlsKey is not set" becomes "TlsKey is not set". The number of results is thus the number
// of such lines, which the start-up test compares with the trace.
std::vector<std::string> Lines(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline and also gives a last line that has none.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  return lines;
}

// The TCP sockets the process listens on.
int ListeningSockets(pid_t pid) {
  // Works in two steps: the process's descriptors give the inode numbers of its sockets, and the
  // kernel's TCP tables tell which of those inodes are listening.
  std::vector<std::string> inodes;
  // One entry per open descriptor, each a symbolic link whose target names what is open. If the
  // folder cannot be opened, as when the process has ended, the list stays empty and the count is
  // 0.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      char target[256];
      // readlink writes no terminating zero, so the text is built from the length it returns.
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // The entries "." and ".." are not links, and a descriptor may be closed between readdir and
      // readlink; both make readlink fail and are passed over.
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      // Keeps the digits between the brackets. For "socket:[12345]", 14 characters long, it takes
      // 14 - 9 = 5 characters from position 8, which gives "12345".
      if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  int count = 0;
  // IPv6 sockets stand in a table of their own, so a listener opened on an IPv6 address would be
  // missed with the first table alone.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles and is read only to be dropped.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // Ten columns split at white space are enough: the state is the fourth, f[3], and the inode
      // the tenth, f[9].
      std::string f[10];
      for (auto& x : f) fields >> x;
      if (f[3] != "0A") continue;  // LISTEN
      // Adds 1 for each match. A listening socket open under two descriptors is in the list twice
      // and counts twice.
      for (const auto& inode : inodes) count += inode == f[9];
    }
  }
  return count;
}

// One row of the start-up test: a settings file, what the check must say of it and how the check
// must end. The same file is then used to start the server.
struct BrokenFile {
  // More than a label for failures: the test compares it with "not TOML" to choose the start on
  // default ports, so that row cannot be renamed alone.
  const char* name;
  // The test itself fills in "@ADMIN@" and the "@STATE@" folder before the Server gets the text;
  // the other two stay in it for the Server, which has the port numbers.
  std::string text;                   // "@TELNET@", "@BASE@" and "@ADMIN@" are filled in
  // Each is searched for by itself, so a fragment of a line will do and the order does not count.
  // The telnet and base ports and the "@STATE@" folder are filled in here as well, but "@ADMIN@"
  // is not, so it cannot be used in these texts.
  std::vector<std::string> expected;  // in the output of --check
  // The exit status of --check: 1 as soon as there is an error, while warnings alone leave it 0,
  // as in the "unknown key" row.
  int status;
};

std::vector<BrokenFile> BrokenFiles() {
  const Material& files = Files();
  const std::string ports = "TelnetPort = @TELNET@\nBasePort = @BASE@\n";
  // One address for IDs 1 to 4, which the summary calls a pool. Rows that test overlapping IDs add
  // an entry with the same 1-4 and expect the later one to be left out.
  const std::string pool = "Map1 = \"127.0.0.60,127.0.0.60,1,4,False,16,40,VT220\"\n";
  return {
      {"good", ports + pool + "UpperCase = true\n",
       {"Settings file: ", " (read)", "Telnet port: @TELNET@ on 127.0.0.1", "Base port: @BASE@ on 127.0.0.1",
        "Console: none (AdminPort 0)", "Map entries: 1",
        "  Map1: IDs 1-4, addresses 127.0.0.60, pool, 16 rows x 40 columns, keymap VT220",
        "On: UpperCase, TcpNoDelayEnabled, KeepAliveSeconds (60), SessionInactivityTimeout (30 minutes)",
        "Result: 0 errors, 0 warnings"},
       0},
      {"conversion", "TelnetPort = @TELNET@\nBasePort = \"abc\"\n" + pool,
       {"error: line 2: BasePort = \"abc\" is not a number; reading stopped there, so Password, Entry,",
        "AdminControl, RestartTerminalMsg and the address map keep their empty state", "Base port: none (0)",
        "Map entries: 0"},
       1},
      {"unreadable TLS and SSH files",
       ports + pool + "TelnetEnabled = false\nTlsPort = 9920\nTlsCertificate = \"/nonexistent/tls.crt\"\n"
                      "SshPort = 9922\nSshAuthorizedKeys = \"/nonexistent/authorized_keys\"\n",
       {"error: The TlsCertificate file /nonexistent/tls.crt cannot be read (No such file or directory): the TLS "
        "listener is not opened",
        "error: TlsKey is not set: the TLS listener is not opened",
        "error: The SSH key file /nonexistent/authorized_keys cannot be read: No such file or directory",
        "Telnet port: none (TelnetEnabled false)", "TLS port: 9920 on 127.0.0.1", "SSH port: 9922 on 127.0.0.1",
        "Result: 3 errors, 0 warnings"},
       1},
      {"handshake limit", ports + pool + "SshPort = 9922\nSshAuthorizedKeys = \"/nonexistent/keys\"\nHandshakeSeconds = 90\n",
       {"Handshake limit: 90 s (HandshakeSeconds)", "Result: 1 error, 0 warnings"},
       1},
      {"handshake limit out of bounds", ports + pool + "TlsPort = 9920\nHandshakeSeconds = 0\n",
       {"error: line 5: HandshakeSeconds = 0 is not between 1 and 3600; 60 s is used",
        "Handshake limit: 60 s (HandshakeSeconds)"},
       1},
      {"unknown key", ports + pool + "TelnetPrt = 2323\n",
       {"warning: line 4: TelnetPrt is not a known setting; the nearest known name is TelnetPort",
        "Result: 0 errors, 1 warning"},
       0},
      {"unreadable map entry", ports + pool + "Map2 = \"127.0.0.x,127.0.0.70,5,9,False,16,40,VT220\"\n",
       {"error: line 4: Map2 = \"127.0.0.x,127.0.0.70,5,9,False,16,40,VT220\": the first address is not an IPv4 "
        "address"},
       1},
      {"overlapping IDs", ports + pool + "Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\"\n",
       {"error: line 4: Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\" is left out: its IDs 1-4 overlap "
        "those of Map1 (1-4)",
        "Map entries: 1"},
       1},
      {"columns out of bounds", ports + pool + "Map2 = \"127.0.0.61,127.0.0.64,5,8,False,16,2147483647,VT220\"\n",
       {"error: line 4: Map2 = \"127.0.0.61,127.0.0.64,5,8,False,16,2147483647,VT220\" is left out: its columns, "
        "2147483647, are outside 1..255"},
       1},
      {"HostAllow item", ports + "HostAllow = \"127.0.0.2, 10.0.0.300\"\n",
       {"error: line 3: HostAllow = \"127.0.0.2, 10.0.0.300\": the HostAllow item '10.0.0.300' is neither an IPv4 "
        "address nor a CIDR range; it lets no host in"},
       1},
      {"console", ports + "AdminPort = @ADMIN@\nAdminAddress = \"0.0.0.0\"\n",
       {"error: The console is not opened: AdminAddress 0.0.0.0 is not a loopback address and no AdminToken is set"},
       1},
      {"port out of range", "TelnetPort = 70000\nBasePort = @BASE@\n",
       {"error: Cannot listen on 127.0.0.1 port 70000: the port is not between 1 and 65535"}, 1},
      {"not TOML", ports + "Map1 = \n", {"error: The settings file ", " is not valid TOML: ", "(cannot be read: the defaults are used)"}, 1},
      {"after the value that stops the reading",
       ports + "Password = \"x\"\nNoAccess = \"GO AWAY\\u0100\"\nSessionInactivityTimeout = \"soon\"\n"
               "AdminPort = @ADMIN@\nAdminAddress = \"0.0.0.0\"\n" + pool +
               "Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\"\n"
               "Map4 = \"127.0.0.65,127.0.0.65,9,9,False,0,40,VT220\"\n"
               "Map5 = \"127.0.0.x,127.0.0.66,19,19,False,16,40,VT220\"\n",
       {"error: line 4: NoAccess = \"GO AWAY\\u0100\": a character above U+00FF cannot be read; reading stopped there",
        "error: line 5: SessionInactivityTimeout = \"soon\" is not a number; ignored for now, as the reading stopped at "
        "line 4",
        "error: The console is not opened: AdminAddress 0.0.0.0 is not a loopback address and no AdminToken is set "
        "(line 7: AdminAddress = \"0.0.0.0\"); ignored for now, as the reading stopped at line 4",
        "error: line 9: Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\" is left out: its IDs 1-4 overlap "
        "those of Map1 (1-4); ignored for now, as the reading stopped at line 4",
        "error: line 10: Map4 = \"127.0.0.65,127.0.0.65,9,9,False,0,40,VT220\" is left out: its rows, 0, are outside "
        "1..255; ignored for now",
        "error: line 11: Map5 = \"127.0.0.x,127.0.0.66,19,19,False,16,40,VT220\": the first address is not an IPv4 "
        "address; ignored for now",
        "Result: 6 errors, 0 warnings"},
       1},
      {"console and host port with their lines",
       "TelnetPort = @TELNET@\nBasePort = 70001\nAdminPort = @ADMIN@\nAdminAddress = \"0.0.0.0\"\n",
       {"error: Cannot listen on 127.0.0.1 port 70001: the port is not between 1 and 65535 (line 2: BasePort = 70001)",
        "error: The console is not opened: AdminAddress 0.0.0.0 is not a loopback address and no AdminToken is set "
        "(line 4: AdminAddress = \"0.0.0.0\")",
        "Console: not opened", "Result: 2 errors, 0 warnings"},
       1},
      {"short token", ports + "AdminPort = @ADMIN@\nAdminToken = \"short\"\n",
       {"error: The console is not opened: AdminToken is shorter than 16 characters (line 4: AdminToken = (set))"},
       1},
      {"TLS and SSH ports", ports + pool + "TlsPort = 70000\nSshPort = -1\n",
       {"error: line 4: TlsPort = 70000 is not a TCP port (1 to 65535): the TLS listener is not opened",
        "error: line 5: SshPort = -1 is not a TCP port (1 to 65535): the SSH listener is not opened",
        "Result: 2 errors, 0 warnings"},
       1},
      {"the server's own ports twice", ports + pool + "TlsPort = @TELNET@\nSshPort = @BASE@\nAdminPort = @BASE@\n",
       {"error: line 4: TlsPort = @TELNET@ is the TelnetPort too (line 1: TelnetPort = @TELNET@): the TLS listener is "
        "not opened",
        "error: line 5: SshPort = @BASE@ is the BasePort too (line 2: BasePort = @BASE@): the SSH listener is not opened",
        "error: The console is not opened: AdminPort @BASE@ is the BasePort too (line 2: BasePort = @BASE@; line 6: "
        "AdminPort = @BASE@)",
        "Result: 3 errors, 0 warnings"},
       1},
      {"the host port is the telnet port", "TelnetPort = @TELNET@\nBasePort = @TELNET@\n",
       {"error: Cannot listen on 127.0.0.1 port @TELNET@: it is the TelnetPort too (line 1: TelnetPort = @TELNET@; "
        "line 2: BasePort = @TELNET@)"},
       1},
      {"files that are not what they should be",
       ports + pool + "TlsPort = " + std::to_string(FreePort()) + "\nTlsCertificate = \"" + files.Path("folder") +
           "\"\nTlsKey = \"/dev/zero\"\nTlsClientCA = \"" + files.Path("fifo") + "\"\nSshPort = " +
           std::to_string(FreePort()) + "\nSshHostKey = \"" + files.Path("device.pub") +
           "\"\nSshAuthorizedKeys = \"" + files.Path("fifo") + "\"\n",
       {"error: The TlsCertificate file " + files.Path("folder") +
            " cannot be read (it is a folder, not a regular file): the TLS listener is not opened",
        "error: The TlsKey file /dev/zero cannot be read (it is a device, not a regular file): the TLS listener is not "
        "opened",
        "error: The TlsClientCA file " + files.Path("fifo") +
            " cannot be read (it is a named pipe, not a regular file): the TLS listener is not opened",
        "error: The SSH key file " + files.Path("fifo") + " cannot be read: it is a named pipe, not a regular file",
        "error: The SSH host key " + files.Path("device.pub") + " cannot be read: it is not a private key",
        "Result: 5 errors, 0 warnings"},
       1},
      {"a key and a certificate swapped",
       ports + pool + "TlsPort = " + std::to_string(FreePort()) + "\nTlsCertificate = \"" + files.Path("server.key") +
           "\"\nTlsKey = \"" + files.Path("server.crt") + "\"\n",
       {"error: The TlsCertificate file " + files.Path("server.key") + " cannot be read (",
        "error: The TlsKey file " + files.Path("server.crt") + " cannot be read (", "Result: 2 errors, 0 warnings"},
       1},
      {"key-file lines and IDs given by address",
       ports + pool + "SshPort = " + std::to_string(FreePort()) + "\nSshHostKey = \"" + files.Path("@STATE@/host_key") +
           "\"\nSshAuthorizedKeys = \"" + files.Path("authorized_keys") + "\"\n",
       {"error: SSH key file " + files.Path("authorized_keys") +
            " line 1: its terminal-ids \"eleven\" is not an ID or a range of IDs: the line is ignored",
        "error: SSH key file " + files.Path("authorized_keys") +
            " line 2: its terminal-ids \"19-10\" is not an ID or a range of IDs: the line is ignored",
        "error: SSH key file " + files.Path("authorized_keys") +
            " line 3: its terminal-ids \"0\" is not an ID or a range of IDs: the line is ignored",
        "error: SSH key file " + files.Path("authorized_keys") + " line 4: it is not a public key: the line is ignored",
        "warning: line 3: Map1 and SSH key file " + files.Path("authorized_keys") +
            " line 5 (terminal-ids \"3\") share ID 3: it is given only to the key, never by address",
        "warning: line 3: Map1 and SSH key file " + files.Path("authorized_keys") +
            " line 7 (terminal-ids \"2-9\") share IDs 2-4: they are given only to the key, never by address",
        "SSH host key: ", "(none: an Ed25519 key is made there at the start)", "Result: 4 errors, 2 warnings"},
       1},
      {"every problem", ports + "TelnetPrt = 2323\nHostAllow = \"10.0.0.300\"\nAdminPort = @ADMIN@\n"
                                "AdminAddress = \"0.0.0.0\"\nAdminToken = \"\"\n" + pool +
                                "Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\"\n"
                                "Map3 = \"127.0.0.65,127.0.0.65,9,9,False,0,40,VT220\"\n"
                                "Map4 = \"127.0.0.66,127.0.0.66,12,x,False,16,40,VT220\"\n",
       {"warning: line 3: TelnetPrt is not a known setting; the nearest known name is TelnetPort",
        "error: line 4: HostAllow = \"10.0.0.300\": the HostAllow item '10.0.0.300' is neither",
        "error: line 9: Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\" is left out: its IDs 1-4 overlap "
        "those of Map1 (1-4)",
        "error: line 10: Map3 = \"127.0.0.65,127.0.0.65,9,9,False,0,40,VT220\" is left out: its rows, 0, are outside "
        "1..255",
        "error: line 11: Map4 = \"127.0.0.66,127.0.0.66,12,x,False,16,40,VT220\": the last ID is not a number",
        "error: The console is not opened: AdminAddress 0.0.0.0",
        "Result: 5 errors, 1 warning"},
       1},
  };
}

// The trace writes a backslash as two.
std::string TraceForm(const std::string& text) {
  // Lets a message taken from the check's output be found in the trace. The NoAccess row shows one
  // backslash before u0100 in the check and two in the trace; without this step the wait for that
  // line would run out.
  std::string out;
  // Both branches are made strings because the conditional needs one common type.
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// Replaces each occurrence in place. Every search starts again from the beginning of the text, so
// the value must not contain the name, or the loop would not end; port numbers and folder paths
// meet this.
void Fill(std::string& text, const std::string& name, const std::string& value) {
  for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
}

void Fill(std::string& text, const std::string& name, int value) { Fill(text, name, std::to_string(value)); }

// Two test runs on one machine take turns at the default ports.
class DefaultPortsTurn {
 public:
  // O_CLOEXEC matters here: the lock belongs to the open file, so a server started meanwhile that
  // inherited the descriptor would keep the lock after this object has closed its own.
  DefaultPortsTurn() : fd_(::open("/tmp/quillmark-test-default-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    // Waits, without a deadline, until the other run lets go. When the lock file cannot be opened
    // the test goes on without a turn.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DefaultPortsTurn() {
    // Closing the descriptor gives the lock up; the file itself stays for the next run.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, and by then the number could belong to
  // another file.
  DefaultPortsTurn(const DefaultPortsTurn&) = delete;
  DefaultPortsTurn& operator=(const DefaultPortsTurn&) = delete;

 private:
  // Negative when the lock file could not be opened; the destructor then has nothing to close.
  int fd_;
};

// Tries to hold each default port in turn, 23 for telnet and 7001 as the base port. The answer is
// true only of the moment of asking, so it is asked after the turn has been taken, which keeps
// another test run out.
bool DefaultPortsFree() {
  for (int port : {23, 7001}) {
    // The holder lives for one round of the loop, so the port is given back before the server
    // wants it.
    PortHolder probe(port);
    if (!probe.Held()) return false;
  }
  return true;
}

// Each row goes through the check first and the start second, with the same file. The check's own
// output then says which lines the trace must have, so the two are compared with each other and
// not just with the table.
TEST(ServerStart, CheckTellsEveryProblemAndStartUpWritesTheSameLines) {
  // A copy of the row, because the placeholders are filled in on the spot.
  for (BrokenFile file : BrokenFiles()) {
    SCOPED_TRACE(file.name);
    const int admin = FreePort();
    // Has to come before the Server is made, which takes the text as its settings file.
    Fill(file.text, "@ADMIN@", admin);
    // A host key the start makes, never the check.
    quillmark::testing::TempDir state;
    // Replaces the whole path of the placeholder folder and leaves the rest:
    // "<files>/@STATE@/host_key" becomes "<state>/host_key". The folder is new for each row, so a
    // key made by one start is not found by the next.
    Fill(file.text, Files().Path("@STATE@"), state.Path().string());
    for (std::string& expected : file.expected) Fill(expected, Files().Path("@STATE@"), state.Path().string());
    Server server(file.text);
    const ToolResult check = RunCheck(server);
    EXPECT_EQ(check.status, file.status) << check.out;
    // These placeholders wait until now because the port numbers come from the Server object.
    for (std::string expected : file.expected) {
      Fill(expected, "@TELNET@", server.TelnetPort());
      Fill(expected, "@BASE@", server.BasePort());
      EXPECT_NE(check.out.find(expected), std::string::npos) << expected << "\n--- in ---\n" << check.out;
    }
    // Must be looked at before the start below, which writes to the same trace file.
    EXPECT_EQ(server.Trace(), "") << "--check starts nothing and writes no trace";
    EXPECT_TRUE(std::filesystem::is_empty(state.Path())) << "--check makes no host key";

    // A file that is not TOML starts the server on the default ports, which
    // this test does not own: when another program holds one, its listen
    // error would be one line more than the check's, so that start is left out.
    std::optional<DefaultPortsTurn> turn;
    // Taken for one row only and kept to the end of the round, so the lock is held while the
    // server runs on the default ports. The name is turned into a string because comparing two
    // character pointers would compare addresses.
    if (file.name == std::string("not TOML")) turn.emplace();
    if (turn && !DefaultPortsFree()) {
      std::cout << "the default telnet or base port is in use: the start with defaults is not tried\n";
      // The check of this row has been tested by now; only its start is skipped, and leaving the
      // round gives up the turn.
      continue;
    }
    ASSERT_TRUE(server.Start());
    // The trace is written while the server starts, so each line is waited for and not looked up
    // once.
    for (const std::string& error : Lines(check.out, "error: "))
      EXPECT_TRUE(server.WaitForTrace(TraceForm(error))) << error << "\n--- not in ---\n" << server.Trace();
    // The settings' own warnings at their reading, the key file's where the SSH listener reads it.
    for (const std::string& warning : Lines(check.out, "warning: "))
      EXPECT_TRUE(server.WaitForTrace("\tWarning: " + warning)) << warning;
    // A file that cannot be parsed is never "read from", so that row looks for the message that
    // begins with "The settings file " instead.
    EXPECT_TRUE(server.WaitForTrace(std::string("\tServer\tInitialize\t") +
                                    (file.name == std::string("not TOML") ? "The settings file " : "Settings read from ") +
                                    server.SettingsPath()));
    // Taken after the waits above, so the lines they waited for are in it.
    const std::string trace = server.Trace();
    size_t errorLines = 0;
    // Steps one character past each find, otherwise the same mark would be found again for ever.
    for (size_t at = 0; (at = trace.find("\tE\t", at)) != std::string::npos; ++at) ++errorLines;
    // The waits show that each error of the check is in the trace; equal counts show that the
    // start has no error the check kept quiet about.
    EXPECT_EQ(errorLines, Lines(check.out, "error: ").size()) << trace;
    // The rows differ in whether the start can open its ports, so both results pass here; the
    // exact status is tested in the tests for a busy port and for port 0.
    const int status = server.Stop();
    EXPECT_TRUE(status == 0 || status == 1) << status;
  }
}

// The web terminal's and the standby's settings, which their own layers
// read at start-up, are checked too.
TEST(ServerStart, CheckTellsTheWebAndStandbySettingsProblems) {
  Server server("TelnetPort = @TELNET@\nBasePort = @BASE@\nWebPort = 70000\nWebCertificate = \"/dev/zero\"\n"
                "ReplicationPort = @BASE@\nStandbyOf = \"nowhere\"\nReplicationSecret = \"/nonexistent\"\n"
                "Map1 = \"127.0.0.1,127.0.0.1,1,4,False,16,40,VT220\"\n");
  const ToolResult check = RunCheck(server);
  EXPECT_EQ(check.status, 1) << check.out;
  // The port is chosen by the Server, so the expected text about ReplicationPort can be put
  // together only now.
  const std::string base = std::to_string(server.BasePort());
  for (const std::string& expected :
       {std::string("error: line 3: WebPort = 70000 is not a TCP port (1 to 65535): the web listener is not opened"),
        std::string("error: The WebCertificate file /dev/zero cannot be read (it is a device, not a regular file)"),
        std::string("error: WebKey is not set: the web listener is not opened"),
        "error: line 5: ReplicationPort = " + base + " is the BasePort too (line 2: BasePort = " + base + ")",
        std::string("error: line 6: StandbyOf = \"nowhere\" is not ADDRESS:PORT: this server follows no active"),
        std::string("error: The ReplicationSecret file /nonexistent cannot be read"),
        std::string("Result: 6 errors")})
    EXPECT_NE(check.out.find(expected), std::string::npos) << expected << "\n--- in ---\n" << check.out;
}

TEST(ServerStart, WithoutASettingsFileTheTraceSaysTheDefaultsAreUsed) {
  // The Server writes a settings file as usual; it is removed at once so that its path names a
  // file that does not exist.
  Server server("");
  ::unlink(server.SettingsPath().c_str());
  // The file of the usual place may be missing: the defaults.
  quillmark::testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
  ::unsetenv("QUILLMARK_SETTINGS");
  // Calls RunTool directly, since RunQuillmark would set QUILLMARK_SETTINGS again and so test the
  // other case. Earlier tests may have left that variable set, hence the unsetenv before.
  const ToolResult check = RunTool({QUILLMARK_BINARY, "--check"}, "", std::chrono::milliseconds(15000), Streams::Together);
  // Shows that the path was made from XDG_CONFIG_HOME, which points at a fresh folder so that the
  // settings of the user who runs the tests are not picked up.
  EXPECT_NE(check.out.find(config.File("quillmark/settings.toml") + " (none: the defaults are used)"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("Telnet port: 23 on "), std::string::npos) << check.out;
  // A missing file in the usual place is not an error, unlike the missing named file below.
  EXPECT_EQ(check.status, 0);
  ::unsetenv("XDG_CONFIG_HOME");
  // The one named by QUILLMARK_SETTINGS must be there.
  const ToolResult named = RunQuillmark(server, {"--check"});
  // Compared whole, so the missing file must be the one problem told on standard error.
  EXPECT_EQ(named.err, "error: The settings file " + server.SettingsPath() + " named by QUILLMARK_SETTINGS does not exist\n");
  EXPECT_NE(named.out.find("Result: 1 error, 0 warnings"), std::string::npos) << named.out;
  EXPECT_EQ(named.status, 1);
}

TEST(ServerStart, CheckWritesItsProblemsToStandardErrorAndTheSummaryToStandardOutput) {
  Server server(Settings("TelnetPrt = 2323\nHostAllow = \"10.0.0.300\"\n"));
  const ToolResult check = RunQuillmark(server, {"--check"});
  // An exact comparison: it fails if a summary line strays to standard error, or if the problems
  // are told in another order than that of the file.
  EXPECT_EQ(check.err,
            "warning: line 4: TelnetPrt is not a known setting; the nearest known name is TelnetPort\n"
            "error: line 5: HostAllow = \"10.0.0.300\": the HostAllow item '10.0.0.300' is neither an IPv4 address nor a "
            "CIDR range; it lets no host in\n");
  // rfind from position 0 asks whether the output begins with this text, so no problem may be
  // written ahead of the summary.
  EXPECT_EQ(check.out.rfind("Settings file: " + server.SettingsPath() + " (read)\n", 0), 0u) << check.out;
  EXPECT_NE(check.out.find("\nResult: 1 error, 1 warning\n"), std::string::npos) << check.out;
  EXPECT_EQ(check.status, 1);
}

// With the trace in a file, the journal (standard error under systemd)
// still hears why the start went wrong; what comes after stays in the trace.
TEST(ServerStart, StartUpErrorsAlsoGoToStandardErrorWhenTheTraceGoesToAFile) {
  // Chosen before the table because one case needs the same number in its settings, in `hold` and
  // in the expected line.
  const int ssh = FreePort();
  struct Case {
    const char* name;
    std::string settings;
    // -1 stands for the server's own telnet port, whose number is not known until the Server is
    // made inside the loop.
    int hold;  // a port another program holds; 0: none
    std::string line;  // in the trace and on standard error
  } cases[] = {
      {"a busy SSH port",
       "SshPort = " + std::to_string(ssh) + "\nSshHostKey = \"" + Files().Path("device") + "\"\nSshAuthorizedKeys = \"" +
           Files().Path("authorized_keys") + "\"\n",
       ssh, "\tE\tServer\tListen\t1002 (1002) Cannot listen on 127.0.0.1 port " + std::to_string(ssh) +
                ": Address already in use (line 4: SshPort = " + std::to_string(ssh) + ")"},
      {"a busy port", "", -1, "\tE\tServer\tListen\t1002 (1002) Cannot listen on 127.0.0.1 port @TELNET@: Address already "
                                "in use (line 1: TelnetPort = @TELNET@)"},
      {"a bad setting", "KeepAliveSeconds = \"soon\"\n", 0,
       "\tE\tServer\tInitialize\t13 (13) line 4: KeepAliveSeconds = \"soon\" is not a number"},
      {"a listener that cannot open", "TlsPort = " + std::to_string(FreePort()) + "\nTlsCertificate = \"/nonexistent/c\"\n",
       0, "\tE\tServer\tListen\t5 (5) The TlsCertificate file /nonexistent/c cannot be read"},
  };
  // Not const: the expected line still has "@TELNET@" to be filled in.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(Settings(c.settings));
    Fill(c.line, "@TELNET@", server.TelnetPort());
    std::optional<PortHolder> holder;
    // The port has to be taken before the start, and it stays taken to the end of the round
    // because the holder is declared outside the if.
    if (c.hold) holder.emplace(c.hold < 0 ? server.TelnetPort() : c.hold);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForTrace(c.line)) << server.Trace();
    // Standard error is read once, without waiting, so the start has to reach this line of the
    // trace first.
    ASSERT_TRUE(server.WaitForTrace("\tStayUp\t"));
    EXPECT_NE(server.Stderr().find(c.line), std::string::npos) << server.Stderr();
    std::istringstream lines(server.Stderr());
    // Goes through all that was written: a notice or a warning on standard error fails the test as
    // well, since only error lines belong there.
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.find("\tE\t"), std::string::npos) << line;
    server.Stop();
  }
  // After the start, errors are the trace's alone.
  Server server(Settings(""));
  ASSERT_TRUE(server.StartReady());
  {
    // The inner block closes the host's connection before the server is stopped.
    HostClient host = server.ReadyHost();
    // A frame that makes the running server write an error line, as the wait below confirms.
    host.Send(Frame("9H"));
    EXPECT_TRUE(server.WaitForTrace("\tE\t"));
  }
  EXPECT_EQ(server.Stop(), 0);
  // Read after the stop, so anything written during the shutdown would show too.
  EXPECT_EQ(server.Stderr(), "");
}

// A pipe or a device named as a key, certificate or key file: the start
// goes on (the console, opened last, answers) and the error names the file.
TEST(ServerStart, AFifoOrADeviceAsAKeyFileNeitherHoldsTheStartNorFillsTheMemory) {
  const Material& files = Files();
  struct Case {
    // Each case spoils one half of the TLS pair and leaves the other good, so the error can be
    // traced to one file; the SSH host key and the key file are both spoilt in each case.
    std::string certificate, key, hostKey, keyFile;
    std::vector<std::string> lines;
  } cases[] = {
      {files.Path("fifo"), files.Path("server.key"), files.Path("fifo"), files.Path("fifo"),
       {"The TlsCertificate file " + files.Path("fifo") + " cannot be read (it is a named pipe, not a regular file)",
        "The SSH key file " + files.Path("fifo") + " cannot be read: it is a named pipe, not a regular file",
        "The SSH host key " + files.Path("fifo") + " cannot be read: it is a named pipe, not a regular file"}},
      {files.Path("server.crt"), "/dev/zero", "/dev/zero", "/dev/zero",
       {"The TlsKey file /dev/zero cannot be read (it is a device, not a regular file)",
        "The SSH key file /dev/zero cannot be read: it is a device, not a regular file",
        "The SSH host key /dev/zero cannot be read: it is a device, not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    const int admin = FreePort(), tls = FreePort(), ssh = FreePort();
    Server server(Settings("Map1 = \"127.0.0.60,127.0.0.60,1,4,False,16,40,VT220\"\nTlsPort = " + std::to_string(tls) + "\nTlsCertificate = \"" + c.certificate +
                           "\"\nTlsKey = \"" + c.key + "\"\nSshPort = " + std::to_string(ssh) + "\nSshHostKey = \"" +
                           c.hostKey + "\"\nSshAuthorizedKeys = \"" + c.keyFile + "\"\nAdminPort = " +
                           std::to_string(admin) + "\n"));
    // The check reads the same files, so it too must come back within RunQuillmark's time limit.
    // The streams are apart here, which is why the problems are looked for in `err`.
    const ToolResult check = RunQuillmark(server, {"--check"});
    EXPECT_EQ(check.status, 1);
    for (const std::string& line : c.lines) EXPECT_NE(check.err.find("error: " + line), std::string::npos) << check.err;
    ASSERT_TRUE(server.Start());
    // The console's port answering is the proof that the start got past the key files and was not
    // held by the pipe.
    EXPECT_TRUE(WaitForPort(admin, 5000ms)) << server.Trace();
    for (const std::string& line : c.lines) EXPECT_TRUE(server.WaitForTrace("\tE\tServer\tListen\t5 (5) " + line));
    // A short wait is enough because the console opens last: a TLS or SSH listener would have been
    // open by now.
    EXPECT_FALSE(WaitForPort(tls, 50ms));
    EXPECT_FALSE(WaitForPort(ssh, 50ms));
    // Comes from the address of Map1, so it is given a session: plain telnet works although two
    // listeners were left out.
    TerminalClient telnet(server.TelnetPort(), "127.0.0.60");
    EXPECT_TRUE(telnet.WaitForText(16, 1, "LOCK-H"));
    // Listeners left out for unreadable files do not change the exit status, whereas a busy telnet
    // port ends in 1.
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST(ServerStart, ABusyTelnetPortIsOneReadableLineAndExitStatusOne) {
  Server server(Settings(""));
  // Takes the port between making the Server, which chooses the number, and starting it.
  PortHolder holder(server.TelnetPort());
  ASSERT_TRUE(holder.Held());
  ASSERT_TRUE(server.Start());
  const std::string line = "\tE\tServer\tListen\t1002 (1002) Cannot listen on 127.0.0.1 port " +
                           std::to_string(server.TelnetPort()) + ": Address already in use";
  EXPECT_TRUE(server.WaitForTrace(line));
  EXPECT_TRUE(server.WaitForTrace("\tStayUp\t"));
  // Gives a server that would end on this error the time to do so before it is asked whether it
  // still runs.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.Running()) << "it stays up until it is closed";
  // The failure is told at the end: the process stays up with nothing on its telnet port and gives
  // status 1 only when it is stopped.
  EXPECT_EQ(server.Stop(), 1);
  const std::string trace = server.Trace();
  size_t errorLines = 0;
  for (size_t at = 0; (at = trace.find("\tE\t", at)) != std::string::npos; ++at) ++errorLines;
  // One line in all: neither a repeated attempt nor a second message about the same port may add
  // another.
  EXPECT_EQ(errorLines, 1u) << trace;
}

TEST(ServerStart, APortOfZeroOpensNoListener) {
  struct Case {
    std::string settings;
    int listening;
    int status;
  } cases[] = {
      {"TelnetPort = 0\nBasePort = @BASE@\n", 1, 0},
      {"TelnetPort = 0\nBasePort = 0\n", 0, 0},
      {"TelnetPort = \"x23\"\nBasePort = @BASE@\n", 0, 1},  // left 0: the reading stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Server server(c.settings);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.WaitForTrace("no telnet listener is opened."));
    EXPECT_TRUE(server.WaitForTrace("\tServer/Base\tListen\t"));
    // Leaves time for a listener that should not be there to open before the sockets are counted.
    std::this_thread::sleep_for(200ms);
    // Counts the sockets of the process itself, so a listener on a port the test does not know of,
    // such as one the system picked for port 0, would be seen too.
    EXPECT_EQ(ListeningSockets(server.Pid()), c.listening);
    EXPECT_EQ(server.Trace().find(" Port 0"), std::string::npos);
    if (c.listening) {
      // Only the first case has a base port to connect to; a host that gets ready shows that this
      // one listener works without the telnet one.
      HostClient host = server.ReadyHost();
    }
    EXPECT_EQ(server.Stop(), c.status);
  }
}

TEST(ServerStart, TheCommandLine) {
  // Never started: it lends its settings file, its trace path and two ports on which nothing may
  // answer.
  Server server(Settings(""));
  struct Case {
    std::vector<std::string> args;
    // 2 is for a command line that is refused, 1 for one that is understood but cannot be carried
    // out. "--upgrade 2000000000" is the second kind: the number is a well-formed PID, but larger
    // than Linux ever gives out.
    int status;
    std::string out, err;  // parts of standard output and standard error
  } cases[] = {
      {{"-h"}, 0, "Usage: quillmark", ""},
      {{"--help"}, 0, "--check", ""},
      {{"--version"}, 0, "quillmark ", ""},
      {{"--bogus"}, 2, "", "quillmark: unknown option '--bogus'"},
      {{"-x"}, 2, "", "Usage: quillmark"},
      {{"--upgrade", "12x"}, 2, "", "--upgrade needs the PID of the running server, not '12x'"},
      {{"--upgrade"}, 2, "", "--upgrade needs one PID"},
      {{"--upgrade", "2000000000"}, 1, "", "quillmark: there is no process 2000000000"},
      {{"--check", "now"}, 2, "", "unknown option '--check'"},
      {{"/developer", "--help"}, 2, "", "unknown option '--help'"},
  };
  for (const auto& c : cases) {
    // The --upgrade cases share this label; the output printed with a failure tells them apart.
    SCOPED_TRACE(c.args[0]);
    const ToolResult r = RunQuillmark(server, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The command has ended by now, so this would find a server it had left running behind it.
    EXPECT_FALSE(WaitForPort(server.TelnetPort(), 50ms));
    EXPECT_FALSE(WaitForPort(server.BasePort(), 50ms));
  }
  EXPECT_EQ(server.Trace(), "") << "nothing started";
}

TEST(ServerStart, RemoveSaysWhichFileItRemoved) {
  Server server(Settings(""));
  // Has to run first: it removes the file that the second run must then find missing.
  const ToolResult removed = RunQuillmark(server, {"/remove"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.err, "quillmark: removed the settings file " + server.SettingsPath() + "\n");
  // The option is written with a capital here, so this also shows that both spellings are taken.
  const ToolResult none = RunQuillmark(server, {"/Remove"});
  EXPECT_EQ(none.err, "quillmark: there was no settings file at " + server.SettingsPath() + "\n");
  EXPECT_EQ(server.Trace(), "");
}

TEST(ServerStart, SigpipeIsIgnored) {
  Server server(Settings(""));
  ASSERT_TRUE(server.StartReady());
  ::kill(server.Pid(), SIGPIPE);
  // SIGPIPE ends a process that has not changed its handling, so a server that did not ignore it
  // would be gone after this pause.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.Running());
  // Being alive is not enough: the server must still take a host connection and bring it to the
  // ready state.
  HostClient host = server.ReadyHost();
  EXPECT_EQ(server.Stop(), 0);
}

// A pool and a range sharing IDs 1-4: the range is refused, so its
// terminals cannot take the pool's sessions away.
TEST(ServerStart, OverlappingEntriesAreRefusedAndTheEarlierSessionsStay) {
  // Map1 gives four IDs to one address and Map2 the same four IDs to four addresses. The earlier
  // entry in the file wins and the later one is dropped whole.
  Server server(Settings("Map1 = \"127.0.0.60,127.0.0.60,1,4,False,16,40,VT220\"\n"
                         "Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\"\n"));
  ASSERT_TRUE(server.StartReady());
  EXPECT_TRUE(server.WaitForTrace("Map2 = \"127.0.0.61,127.0.0.64,1,4,False,16,40,VT220\" is left out: its IDs 1-4 "
                                  "overlap those of Map1 (1-4)"));
  HostClient host = server.ReadyHost();
  // Takes the first session of the pool, which the host sees as the frame "1I" below.
  TerminalClient pooled(server.TelnetPort(), "127.0.0.60");
  EXPECT_TRUE(pooled.WaitForText(16, 1, "LOCK-H"));
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"1I"});

  // This address is named by the dropped Map2 alone, so the terminal must be told that it has no
  // access and then be disconnected.
  Connection refused(server.TelnetPort(), "127.0.0.61");
  EXPECT_TRUE(refused.ReadUntil([](const std::string& r) { return r.find("NO ACCESS ALLOWED") != r.npos; }));
  EXPECT_TRUE(refused.ClosedWithin(3000ms));
  // Listens for a while because a session taken over would show up at the host as a frame some
  // time later, not at once.
  EXPECT_TRUE(host.FramesFor(300ms).empty()) << "session 1 was not touched";

  host.SendFrame(1, "HPA");  // the pool's session still answers its host
  host.SendFrame(0, "*");
  EXPECT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});
  EXPECT_TRUE(pooled.connection.Open());
  // Waits a little as well as looking, since the server could close the pool's terminal only after
  // it has answered the host.
  EXPECT_FALSE(pooled.connection.ClosedWithin(200ms));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace e2e
