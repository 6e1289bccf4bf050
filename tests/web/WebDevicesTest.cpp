// The enrolled web terminals' file: its lines as --enroll writes them and
// as people edit them, and the tokens it never holds.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/TempDir.h"
#include "web/EnrollCommand.h"
#include "web/WebDevices.h"

namespace quillmark {
namespace {

// Sixty-four "a"s have the shape ParseLine asks of token-sha256, 64 lower-case hex digits; no
// token behind it is needed, since only the shape is checked.
const std::string kHash(64, 'a');

TEST(WebDevices, ReadsEachLineOrSaysWhyItIsLeftOut) {
  // `why` is compared for every row, the other results only for rows that are taken. A comment or
  // a blank line is refused with an empty `why`, which tells it apart from a broken line.
  struct Case {
    std::string line;
    bool taken;
    int32_t first, last;
    std::string name, why;
  };
  // A single ID reads as a range of one, so "5" gives 5 to 5 while "10-19" gives 10 to 19. Quotes
  // around the number may be left out.
  const std::vector<Case> cases = {
      {"terminal-ids=\"5\" token-sha256=" + kHash + " name=\"dock 5\"", true, 5, 5, "dock 5", ""},
      {"  terminal-ids=\"10-19\" token-sha256=" + kHash + "   # cloned handhelds", true, 10, 19, "", ""},
      {"terminal-ids=7 token-sha256=" + kHash, true, 7, 7, "", ""},
      {"# a comment", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
      {"terminal-ids=\"5\"", false, 0, 0, "", "the line has no token-sha256"},
      {"token-sha256=" + kHash, false, 0, 0, "", "the line has no terminal-ids"},
      {"terminal-ids=\"9-3\" token-sha256=" + kHash, false, 0, 0, "", "terminal-ids=\"9-3\" ends before it begins"},
      {"terminal-ids=\"0\" token-sha256=" + kHash, false, 0, 0, "", "terminal-ids=\"0\" is neither an ID nor a range of IDs"},
      {"terminal-ids=\"5\" token-sha256=ABC", false, 0, 0, "", "token-sha256 is not 64 lower-case hex digits"},
      {"terminal-ids=\"5\" token=secret", false, 0, 0, "", "'token' is not a field of a device line"},
      {"terminal-ids=\"5\" name=\"open", false, 0, 0, "", "name has no closing quote"},
  };
  for (const Case& c : cases) {
    // Declared afresh for each row, so that a reason or name from one line cannot pass for the
    // next one's.
    std::string hash, why;
    WebDevices::Entry entry;
    EXPECT_EQ(WebDevices::ParseLine(c.line, hash, entry, why), c.taken) << c.line;
    EXPECT_EQ(why, c.why) << c.line;
    if (!c.taken) continue;
    EXPECT_EQ(hash, kHash);
    EXPECT_EQ(entry.firstId, c.first);
    EXPECT_EQ(entry.lastId, c.last);
    EXPECT_EQ(entry.name, c.name);
  }
}

TEST(WebDevices, TheEnrolmentLineReadsBackAndTheFileIsReadAgainWhenItChanges) {
  testing::TempDir dir;
  const std::string path = dir.File("web_devices");
  const std::string token = NewDeviceToken();
  {
    // The unnamed stream closes at the end of this statement, so both lines are on disk before
    // Refresh reads them.
    std::ofstream(path) << WebDevices::Line(3, 3, Sha256Hex(token), "truck 3") << "\nbroken line\n";
  }
  WebDevices devices(path);
  std::vector<std::string> skipped;
  devices.Refresh([&](const std::string& why) { skipped.push_back(why); });
  // Exactly one complaint: the broken line is reported and the good one before it still counts.
  // ASSERT, because skipped[0] is read next.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("line 2 is left out"), std::string::npos) << skipped[0];
  const WebDevices::Entry* device = devices.Find(Sha256Hex(token));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->name, "truck 3");
  EXPECT_EQ(devices.Find(Sha256Hex(token + "x")), nullptr);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(token), std::string::npos) << "the token itself is never kept";
  // Another device added while the server runs is known at the next look.
  const std::string second = NewDeviceToken();
  // Appending keeps the first device and the broken line in place.
  std::ofstream(path, std::ios::app) << WebDevices::Line(20, 29, Sha256Hex(second), "") << "\n";
  devices.Refresh({});
  ASSERT_NE(devices.Find(Sha256Hex(second)), nullptr);
  EXPECT_EQ(devices.Find(Sha256Hex(second))->lastId, 29);
  // Entries are counted, not IDs: 3 to 3 and 20 to 29 make two, and the broken line adds none.
  EXPECT_EQ(devices.Size(), 2u);
}

TEST(WebDevices, TokensAreLongRandomAndSafeInAnAddress) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = NewDeviceToken();
    // Each character is one of 64 and so carries 6 bits: 32 * 6 = 192.
    EXPECT_EQ(token.size(), 32u);  // 192 bits
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  // The set drops duplicates, so a repeated token would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
  // The well-known SHA-256 test value for "abc", which also pins the lower-case hex form.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string qr = QrText("https://192.0.2.10:8443/t/#token=" + NewDeviceToken());
  EXPECT_NE(qr.find("\u2588"), std::string::npos);
  EXPECT_GT(std::count(qr.begin(), qr.end(), '\n'), 10);
}

}  // namespace
}  // namespace quillmark
