// The SSH listener's key file: which lines give a key its terminal IDs.

#include "link/SshKeys.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>
#include <vector>

#include "common/Error.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

// A public key made for the test: "ssh-ed25519 AAAA...".
std::string MadeKey() {
  // Returns an empty string if generation fails. The size argument is 0 because an Ed25519 key has
  // a fixed length. Both the exported text and the key belong to the caller and are freed with
  // libssh's own functions.
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return "";
  char* text = nullptr;
  ssh_pki_export_pubkey_base64(key, &text);
  std::string line = std::string("ssh-ed25519 ") + (text ? text : "");
  ssh_string_free_char(text);
  ssh_key_free(key);
  return line;
}
// Made once, before main runs, and shared by both tests, so each line built from it leads to the
// same fingerprint.
const std::string kKey = MadeKey();

// A refused line gives its reason in why, while comments and empty lines are refused with why left
// empty, so a caller can pass over them without a report. A single ID comes back as a range with
// equal ends: "5" gives 5 to 5. A descending range such as "9-3" and the ID 0 are refused.
TEST(AuthorizedKeys, EachLineGivesItsKeyTheIdsOfItsOption) {
  struct Case {
    std::string line;
    bool taken;
    int32_t first, last;
    std::string why;
  } cases[] = {
      {"terminal-ids=\"5\" " + kKey + " picker@dock", true, 5, 5, ""},
      {"terminal-ids=\"50-59\" " + kKey, true, 50, 59, ""},
      {"no-pty,terminal-ids=\"7\",command=\"a b\" " + kKey + " x", true, 7, 7, ""},
      {"  terminal-ids=\"8\"   " + kKey + "\r", true, 8, 8, ""},
      {kKey + " no option", false, 0, 0, "it has no terminal-ids option"},
      {"no-pty " + kKey, false, 0, 0, "it has no terminal-ids option"},
      {"terminal-ids=\"9-3\" " + kKey, false, 0, 0, "its terminal-ids \"9-3\" is not an ID or a range of IDs"},
      {"terminal-ids=\"0\" " + kKey, false, 0, 0, "its terminal-ids \"0\" is not an ID or a range of IDs"},
      {"terminal-ids=\"a\" " + kKey, false, 0, 0, "its terminal-ids \"a\" is not an ID or a range of IDs"},
      {"terminal-ids=\"5\" ssh-ed25519 AAAAnotakey", false, 0, 0, "its key cannot be read"},
      {"terminal-ids=\"5\" hello", false, 0, 0, "it is not a public key"},
      {"# a comment", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string fingerprint, why;
    AuthorizedKeys::Entry entry;
    EXPECT_EQ(AuthorizedKeys::ParseLine(c.line, fingerprint, entry, why), c.taken);
    EXPECT_EQ(why, c.why);
    if (!c.taken) continue;
    EXPECT_EQ(entry.firstId, c.first);
    EXPECT_EQ(entry.lastId, c.last);
    EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
    // "SHA256:" is 7 characters, and a 32-byte hash in base64 without padding is 43, together 50.
    EXPECT_EQ(fingerprint.size(), 50u);
  }
}

TEST(AuthorizedKeys, AFileIsReadWithItsLeftOutLinesReported) {
  testing::TempDir dir;
  const std::string path = dir.Write("authorized_keys", "terminal-ids=\"5\" " + kKey + "\n\n" + kKey + "\n");
  std::vector<std::string> skipped;
  const AuthorizedKeys keys = AuthorizedKeys::Read(path, [&](const std::string& why) { skipped.push_back(why); });
  EXPECT_EQ(keys.Size(), 1u);
  EXPECT_EQ(skipped, std::vector<std::string>{path + " line 3: it has no terminal-ids option: the line is ignored"});
  std::string fingerprint, why;
  AuthorizedKeys::Entry entry;
  // The fingerprint depends on the key alone, so a line with another ID still finds the entry read
  // from the file.
  ASSERT_TRUE(AuthorizedKeys::ParseLine("terminal-ids=\"1\" " + kKey, fingerprint, entry, why));
  ASSERT_NE(keys.Find(fingerprint), nullptr);
  EXPECT_EQ(keys.Find(fingerprint)->line, 1);
  EXPECT_EQ(keys.Find("SHA256:nothing"), nullptr);
  try {
    // No callback is given: the missing file must throw before there is any line to report.
    AuthorizedKeys::Read(dir.File("absent"), {});
    ADD_FAILURE() << "an absent file is an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "The SSH key file " + dir.File("absent") + " cannot be read: No such file or directory");
  }
}

}  // namespace
}  // namespace quillmark
