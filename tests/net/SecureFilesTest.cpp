// The files of the TLS and SSH listeners: every one is looked at, each
// problem is told once (the last one is what keeps the listener closed),
// and a pipe or a device in a file's place is refused at once.

#include "net/SecureFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Error.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

// The files are made anew for each Files object, inside its own temporary folder.
struct Files {
  testing::TempDir dir;
  std::string Path(const std::string& name) const { return dir.File(name); }
  // Needs the openssl and ssh-keygen programs. Pairs a and b are unrelated self-signed
  // certificates with their keys, so a.crt with b.key gives a mismatch in which both files are
  // readable.
  Files() {
    const std::string d = dir.Path().string();
    for (const char* name : {"a", "b"})
      EXPECT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=" + std::string(name) + " -keyout " + d + "/" + name + ".key -out " + d + "/" +
                             name + ".crt 2>/dev/null")
                                .c_str()),
                0);
    EXPECT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/device").c_str()), 0);
    // Opening a pipe for reading normally blocks until a writer appears. Nothing writes to this
    // one, so a loader that simply opened it would hang the test.
    EXPECT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder"));
    // Grants IDs 3 to 5 to the key just made, a range chosen to meet the address entry of the SSH
    // test.
    dir.Write("authorized_keys", "terminal-ids=\"3-5\" " + testing::TempDir::Read(Path("device.pub")));
  }
};

// Keeps apart what was reported through the sinks and what was thrown. The sinks capture this, so
// a Told must outlive the call they are passed to.
struct Told {
  std::vector<std::string> earlier, problems;
  std::string thrown;
  ErrorSink Earlier() {
    return [this](const Error& e) { earlier.push_back(e.Description()); };
  }
  ProblemSink Problems() {
    return [this](const SettingsProblem& p) { problems.push_back((p.warning ? "warning: " : "error: ") + p.text); };
  }
};

// The table covers good files, three wrong kinds of file at once, a key of another certificate,
// and unset names. An empty client CA is no problem, while an empty certificate or key is.
TEST(SecureFiles, EveryTlsFileIsLookedAtAndTheLastProblemIsThrown) {
  const Files f;
  const std::string closed = ": the TLS listener is not opened";
  struct Case {
    std::string certificate, key, ca;
    std::vector<std::string> told;  // earlier ones, then the thrown one
  } cases[] = {
      {f.Path("a.crt"), f.Path("a.key"), "", {}},
      {f.Path("a.crt"), f.Path("a.key"), f.Path("b.crt"), {}},
      {f.Path("folder"), "/dev/zero", f.Path("fifo"),
       {"The TlsCertificate file " + f.Path("folder") + " cannot be read (it is a folder, not a regular file)" + closed,
        "The TlsKey file /dev/zero cannot be read (it is a device, not a regular file)" + closed,
        "The TlsClientCA file " + f.Path("fifo") + " cannot be read (it is a named pipe, not a regular file)" + closed}},
      {f.Path("a.crt"), f.Path("b.key"), "",
       {"The TlsKey file " + f.Path("b.key") + " does not match the TlsCertificate " + f.Path("a.crt") + closed}},
      {"", "", "", {"TlsCertificate is not set" + closed, "TlsKey is not set" + closed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " " + c.key + " " + c.ca);
    Config config;
    config.TlsCertificate = c.certificate;
    config.TlsKey = c.key;
    config.TlsClientCA = c.ca;
    // A new context for each case, so that a certificate or key loaded earlier cannot affect the
    // next.
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    Told told;
    try {
      LoadTlsFiles(context, config, told.Earlier());
    } catch (const Error& e) {
      // The thrown problem joins the reported ones, so the comparison checks their order too, and
      // a last problem that was both reported and thrown would appear twice.
      told.earlier.push_back(e.Description());
    }
    EXPECT_EQ(told.earlier, c.told);
  }
  // A certificate where the key belongs, and the other way round.
  Config swapped;
  swapped.TlsCertificate = f.Path("a.key");
  swapped.TlsKey = f.Path("a.crt");
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  Told told;
  EXPECT_THROW(LoadTlsFiles(context, swapped, told.Earlier()), Error);
  // Both files are wrong, yet one problem is reported: the certificate's. The key's is the last
  // and is thrown instead.
  ASSERT_EQ(told.earlier.size(), 1u);
  // Searching backwards from position 0 makes this a test of the beginning only; the rest of the
  // text is left open.
  EXPECT_EQ(told.earlier[0].rfind("The TlsCertificate file " + f.Path("a.key") + " cannot be read (it does not hold a "
                                  "PEM certificate",
                                  0),
            0u)
      << told.earlier[0];
}

TEST(SecureFiles, TheSshFilesAreEachLookedAtAndAHostKeyIsMadeOnlyForAListenerThatOpens) {
  const Files f;
  // A separate folder for the host key, so its absence or presence shows whether the loader made
  // it.
  testing::TempDir state;
  Config config;
  // Gives IDs 1 to 4 by address. Together with the key's 3 to 5 this overlaps in 3 and 4, which
  // the warning further down names.
  config.AddMapValue("127.0.0.60,127.0.0.60,1,4,False,16,40,VT220");
  config.SshAuthorizedKeys = f.Path("fifo");
  config.SshHostKey = state.File("host_key");
  {
    Told told;
    try {
      // Creation is allowed here, but the bad key file must stop it: the host key may be made only
      // once the other file has been accepted.
      LoadSshFiles(config, true, told.Problems(), told.Earlier());
    } catch (const Error& e) {
      told.thrown = e.Description();
    }
    EXPECT_EQ(told.thrown, "The SSH key file " + f.Path("fifo") + " cannot be read: it is a named pipe, not a regular file");
    EXPECT_FALSE(std::filesystem::exists(config.SshHostKey)) << "the listener stays closed: no host key is made";
  }
  // Now both files are bad. The key file's problem goes to the sink and the host key's, found
  // last, is thrown; a public key is given where the private one belongs.
  config.SshAuthorizedKeys = "/dev/zero";
  config.SshHostKey = f.Path("device.pub");
  {
    Told told;
    try {
      LoadSshFiles(config, true, told.Problems(), told.Earlier());
    } catch (const Error& e) {
      told.thrown = e.Description();
    }
    EXPECT_EQ(told.earlier,
              std::vector<std::string>{"The SSH key file /dev/zero cannot be read: it is a device, not a regular file"});
    EXPECT_EQ(told.thrown.rfind("The SSH host key " + f.Path("device.pub") + " cannot be read: it is not a private key", 0),
              0u)
        << told.thrown;
  }
  config.SshAuthorizedKeys = f.Path("authorized_keys");
  config.SshHostKey = state.File("host_key");
  // The order matters: without permission to create, the missing host key leaves hostKey null and
  // no file behind, and the second turn then makes it. The other way round, the file would already
  // exist in the turn that expects none.
  for (const bool create : {false, true}) {
    Told told;
    const SshFiles files = LoadSshFiles(config, create, told.Problems(), told.Earlier());
    EXPECT_TRUE(told.earlier.empty());
    // The overlap is a warning and not an error, so loading goes on and the keys are returned in
    // both turns.
    EXPECT_EQ(told.problems, std::vector<std::string>{"warning: entry 1 and SSH key file " + f.Path("authorized_keys") +
                                                      " line 1 (terminal-ids \"3-5\") share IDs 3-4: they are given "
                                                      "only to the key, never by address"});
    ASSERT_TRUE(files.keys);
    EXPECT_EQ(files.keys->Size(), 1u);
    EXPECT_EQ(files.created, create);
    EXPECT_EQ(files.hostKey != nullptr, create);
    EXPECT_EQ(std::filesystem::exists(config.SshHostKey), create);
  }
}

}  // namespace
}  // namespace quillmark
