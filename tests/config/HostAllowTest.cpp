/*
 * Checks how HostAllow parses a comma-separated list of IPv4 addresses and ranges and then decides
 * whether an address may come in. Parse hands back the allow list and puts items it can't read
 * into the caller's vector, so the tests look at both results. An empty list admits everyone,
 * while a list with only unreadable items admits no one.
 */
#include "config/HostAllow.h"

#include <gtest/gtest.h>

namespace quillmark {
namespace {

TEST(HostAllow, EmptyLetsAnyoneIn) {
  for (const char* list : {"", " ", ",", " , "}) {
    std::vector<std::string> bad;
    HostAllow allow = HostAllow::Parse(list, bad);
    EXPECT_TRUE(allow.Allows("10.1.2.3")) << list;
    EXPECT_TRUE(bad.empty());
  }
  EXPECT_TRUE(HostAllow().Allows("192.168.0.1"));
  // Nobody() is distinct from a default-constructed HostAllow, which admits everyone.
  EXPECT_FALSE(HostAllow::Nobody().Allows("127.0.0.1"));
}

TEST(HostAllow, AddressesAndRanges) {
  struct Case {
    const char* list;
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},
      {"10.1.2.0/24", "10.1.2.0", true},
      {"10.1.2.0/24", "10.1.2.255", true},
      {"10.1.2.0/24", "10.1.3.0", false},
      {"10.1.2.77/24", "10.1.2.5", true},  // host bits of the range are ignored
      {"0.0.0.0/0", "203.0.113.9", true},
      {"192.168.1.1/32", "192.168.1.1", true},
      {"192.168.1.1/32", "192.168.1.2", false},
      {"10.0.0.0/8, 172.16.0.0/12 ,127.0.0.1", "172.31.255.255", true},
      {"10.0.0.0/8, 172.16.0.0/12 ,127.0.0.1", "172.32.0.0", false},
      {"10.0.0.0/8, 172.16.0.0/12 ,127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "10.0.0", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> bad;
    EXPECT_EQ(HostAllow::Parse(c.list, bad).Allows(c.address), c.allowed) << c.list << " / " << c.address;
    EXPECT_TRUE(bad.empty()) << c.list;
  }
}

// A typing mistake must never open the port to everyone: the bad item lets
// nobody in, the good ones still do.
TEST(HostAllow, UnreadableItemsAreNamedAndLetNobodyIn) {
  std::vector<std::string> bad;
  HostAllow allow = HostAllow::Parse("10.0.0.1, 10.0.0.300, 10.0.1.0/33, 10.0.2.0/x, host.example, "
                                     "010.0.0.2, 10.0.3.0/, 10.0.4.0/24",
                                     bad);
  // Bad items come back in list order without their surrounding spaces. An octet above 255, a
  // prefix above 32, a missing prefix and a leading zero all count as unreadable.
  EXPECT_EQ(bad, (std::vector<std::string>{"10.0.0.300", "10.0.1.0/33", "10.0.2.0/x", "host.example",
                                           "010.0.0.2", "10.0.3.0/"}));
  EXPECT_TRUE(allow.Allows("10.0.0.1"));
  EXPECT_TRUE(allow.Allows("10.0.4.9"));
  EXPECT_FALSE(allow.Allows("10.0.1.1"));
  EXPECT_FALSE(allow.Allows("10.0.0.2"));
  // Emptied so that the size check below counts only the next parse.
  bad.clear();
  EXPECT_FALSE(HostAllow::Parse("nonsense", bad).Allows("127.0.0.1"));
  EXPECT_EQ(bad.size(), 1u);
}

}  // namespace
}  // namespace quillmark
