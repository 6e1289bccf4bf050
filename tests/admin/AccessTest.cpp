// Who may use the console: the Host header, the token in its three forms,
// and the mark a request that changes something must carry.

#include <gtest/gtest.h>

#include "admin/Access.h"
#include "admin/Console.h"

namespace quillmark {
namespace {

using V = Access::Verdict;

// One row of the table: the Access is built with the token, asked about the request, and must
// answer with the verdict.
struct Case {
  // Becomes the suffix of the test's name, so GoogleTest needs it unique and made of letters,
  // digits and underscores only.
  const char* name;
  std::string token;
  Access::Request request;
  V verdict;
};

// Names the same address and port as the Access built in Rules. Change one without the other and
// the rows that expect Allowed turn into WrongHost.
const char* kHost = "127.0.0.1:8023";

class Rules : public ::testing::TestWithParam<Case> {};

// Each row gets an Access of its own, so the rows don't depend on their order.
TEST_P(Rules, DecideAsTheConsoleMust) {
  const Access access("127.0.0.1", 8023, GetParam().token);
  EXPECT_EQ(access.Check(GetParam().request), GetParam().verdict);
}

// The default target has no query, so a token can reach the check only through a field added by
// With or a target given here.
Access::Request Get(std::string_view host, std::string_view target = "/api/sessions") {
  Access::Request r;
  r.host = host;
  r.target = target;
  return r;
}

// Carries neither marker nor origin. As it stands it is refused as CrossSite, and a row adds the
// one field whose effect it tests.
Access::Request Post(std::string_view host) {
  Access::Request r = Get(host, "/api/sessions/3/end");
  r.changesState = true;
  return r;
}

// Works on its own copy and returns it, so calls nest to set several fields. The fields are views:
// the value must outlive the request, which the literals in the table do and a temporary string
// would not.
Access::Request With(Access::Request r, std::string_view Access::Request::*field, std::string_view value) {
  r.*field = value;
  return r;
}

// Several rows fix which check wins. The right bearer token under a foreign Host is still
// WrongHost. A cookie with the right token does not let a changing request through, since a
// browser attaches cookies by itself, while a bearer header does. A different scheme or cookie
// name counts as NoToken, not WrongToken. In QueryEncoded the target must be split at & before it
// is decoded, or the token's own & would cut it short. The AnyAddress rows show that the request's
// local address, when given, decides which Host is right, not the configured one.
INSTANTIATE_TEST_SUITE_P(
    Console, Rules,
    ::testing::Values(
        Case{"OwnHostNoToken", "", Get(kHost), V::Allowed},
        Case{"OtherName", "", Get("attacker.example:8023"), V::WrongHost},
        Case{"OtherPort", "", Get("127.0.0.1:80"), V::WrongHost},
        Case{"NoHostHeader", "", Get(""), V::WrongHost},
        Case{"TokenMissing", "s3cret", Get(kHost), V::NoToken},
        Case{"TokenWrong", "s3cret", With(Get(kHost), &Access::Request::authorization, "Bearer s3cre"), V::WrongToken},
        Case{"TokenLonger", "s3cret", With(Get(kHost), &Access::Request::authorization, "Bearer s3cret!"), V::WrongToken},
        Case{"BearerRight", "s3cret", With(Get(kHost), &Access::Request::authorization, "Bearer s3cret"), V::Allowed},
        Case{"CookieRight", "s3cret", With(Get(kHost), &Access::Request::cookie, "a=b; quillmark_token=s3cret"),
             V::Allowed},
        Case{"CookieWrong", "s3cret", With(Get(kHost), &Access::Request::cookie, "quillmark_token=x"), V::WrongToken},
        Case{"QueryRight", "s3cret", Get(kHost, "/?token=s3cret"), V::Allowed},
        Case{"QueryEncoded", "a b&c", Get(kHost, "/?x=1&token=a%20b%26c"), V::Allowed},
        Case{"QueryWrong", "s3cret", Get(kHost, "/?token=nope"), V::WrongToken},
        Case{"BearerLowerCase", "s3cret", With(Get(kHost), &Access::Request::authorization, "bearer s3cret"),
             V::Allowed},
        Case{"BearerUpperCase", "s3cret", With(Get(kHost), &Access::Request::authorization, "BEARER  s3cret"),
             V::Allowed},
        Case{"BearerWithoutSpace", "s3cret", With(Get(kHost), &Access::Request::authorization, "Bearers3cret"),
             V::NoToken},
        Case{"OtherScheme", "s3cret", With(Get(kHost), &Access::Request::authorization, "Basic czNjcmV0"),
             V::NoToken},
        Case{"OtherCookieOnly", "s3cret", With(Get(kHost), &Access::Request::cookie, "session=s3cret"), V::NoToken},
        Case{"TokenButWrongHost", "s3cret",
             With(Get("evil:8023"), &Access::Request::authorization, "Bearer s3cret"), V::WrongHost},
        Case{"PostWithoutMark", "", Post(kHost), V::CrossSite},
        Case{"PostWithMark", "", With(Post(kHost), &Access::Request::marker, "1"), V::Allowed},
        Case{"PostWithOwnOrigin", "", With(Post(kHost), &Access::Request::origin, "http://127.0.0.1:8023"),
             V::Allowed},
        Case{"PostWithOtherOrigin", "", With(Post(kHost), &Access::Request::origin, "http://evil.example"),
             V::CrossSite},
        Case{"PostWithCookieOnly", "s3cret", With(Post(kHost), &Access::Request::cookie, "quillmark_token=s3cret"),
             V::CrossSite},
        Case{"AnyAddressNamedAsItWasReached", "s3cret",
             With(With(Get("10.0.0.5:8023"), &Access::Request::local, "10.0.0.5"), &Access::Request::authorization,
                  "Bearer s3cret"),
             V::Allowed},
        Case{"AnyAddressNamedOtherwise", "s3cret",
             With(With(Get("0.0.0.0:8023"), &Access::Request::local, "10.0.0.5"), &Access::Request::authorization,
                  "Bearer s3cret"),
             V::WrongHost},
        Case{"PostWithBearer", "s3cret", With(Post(kHost), &Access::Request::authorization, "Bearer s3cret"),
             V::Allowed}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients leave HTTP's default port out of the Host header, so both spellings must pass on port
// 80. On any other port a Host without the port is refused.
TEST(Access, OnPort80TheNameMayGoWithoutThePort) {
  const Access access("127.0.0.1", 80, "");
  EXPECT_EQ(access.Check(Get("127.0.0.1")), V::Allowed);
  EXPECT_EQ(access.Check(Get("127.0.0.1:80")), V::Allowed);
  EXPECT_EQ(Access("127.0.0.1", 8023, "").Check(Get("127.0.0.1")), V::WrongHost);
}

// The console on ::1 is reached as http://[::1]:8023/, so that is its Host.
TEST(Access, AnIPv6AddressIsNamedInBrackets) {
  const Access access("::1", 8023, "");
  EXPECT_EQ(access.OwnAddress(""), "[::1]:8023");
  EXPECT_EQ(access.OwnAddress("::1"), "[::1]:8023");
  // The address passed in wins over the configured one, and an IPv4 address gets no brackets.
  EXPECT_EQ(access.OwnAddress("127.0.0.1"), "127.0.0.1:8023");
  EXPECT_EQ(access.Check(With(Get("[::1]:8023"), &Access::Request::local, "::1")), V::Allowed);
  // Without a local address in the request, the configured one is what the Host must name.
  EXPECT_EQ(access.Check(Get("[::1]:8023")), V::Allowed);
  // Without brackets the port can't be told from the address: this text is itself a valid IPv6
  // address.
  EXPECT_EQ(access.Check(With(Get("::1:8023"), &Access::Request::local, "::1")), V::WrongHost);
  EXPECT_EQ(access.Check(With(Get("[::1]:80"), &Access::Request::local, "::1")), V::WrongHost);
  EXPECT_EQ(Access("::1", 80, "").Check(With(Get("[::1]"), &Access::Request::local, "::1")), V::Allowed);
}

// HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps the browser from sending
// it with requests that other sites start.
TEST(Access, TheCookieIsForScriptsOfNoSiteAndNoOtherSite) {
  const Access access("127.0.0.1", 8023, "s3cret");
  EXPECT_EQ(access.Cookie(), "quillmark_token=s3cret; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(access.TokenInTarget("/?token=s3cret"));
  EXPECT_FALSE(access.TokenInTarget("/?token=s3cre"));
  EXPECT_FALSE(Access("127.0.0.1", 8023, "").TokenInTarget("/?token="));
}

// Two texts of different length must differ even where the shorter one matches throughout, so a
// comparison over the common length alone would fail here.
TEST(Access, SecretsCompareWhole) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abd", "abc"));
  EXPECT_FALSE(SameSecret("ab", "abc"));
  EXPECT_FALSE(SameSecret("abcd", "abc"));
  EXPECT_FALSE(SameSecret("", "abc"));
}

// The text is judged as an address and no name is looked up, hence the refusal of localhost. The
// wildcard addresses stand for every interface, so they don't count as loopback either.
TEST(Access, LoopbackIsAllOf127) {
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.45.6.7"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("10.1.2.3"));
  EXPECT_FALSE(IsLoopback("localhost"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_FALSE(IsLoopback("::"));
  EXPECT_FALSE(IsLoopback("fe80::1"));
}

using Clock = TokenFailures::Clock;
using std::chrono::seconds;

// The test passes in the time, so a minute needs no waiting. Nine failures fall at 0, 6, up to 48
// s; the tenth at 59 s is still within a minute of the first.
TEST(TokenFailures, TenWithinAMinuteLockTheAddressOutForAMinute) {
  TokenFailures failures;
  const Clock::time_point t0{};
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(failures.Failed("127.0.0.5", t0 + seconds(i * 6))) << i;
    EXPECT_FALSE(failures.LockedOut("127.0.0.5", t0 + seconds(i * 6))) << i;
  }
  const auto tenth = t0 + seconds(59);
  // Failed returns true for the failure that starts a lockout, which tells the caller when to
  // trace it.
  EXPECT_TRUE(failures.Failed("127.0.0.5", tenth)) << "the lockout is to be traced";
  EXPECT_TRUE(failures.LockedOut("127.0.0.5", tenth));
  EXPECT_TRUE(failures.LockedOut("127.0.0.5", tenth + seconds(59)));
  // The lockout ends at exactly 60 s: it still holds at 59.
  EXPECT_FALSE(failures.LockedOut("127.0.0.5", tenth + seconds(60)));
  EXPECT_FALSE(failures.LockedOut("127.0.0.6", tenth)) << "another address";
  // Afterwards it takes ten more.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(failures.Failed("127.0.0.5", tenth + seconds(60 + i)));
  // Nine new failures, at 60 to 68 s after the lockout began, don't lock again. The earlier ten no
  // longer count.
  EXPECT_FALSE(failures.LockedOut("127.0.0.5", tenth + seconds(69)));
  EXPECT_TRUE(failures.Failed("127.0.0.5", tenth + seconds(70)));
  EXPECT_TRUE(failures.LockedOut("127.0.0.5", tenth + seconds(70)));
}

// At 7 s apart, a minute holds at most nine failures: those at 0, 7, up to 56 s. The tenth comes
// at 63 s, when the first has expired.
TEST(TokenFailures, TenSpreadOverMoreThanAMinuteDoNot) {
  TokenFailures failures;
  const Clock::time_point t0{};
  // One every 7 s: never ten within a minute, however long it goes on.
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(failures.Failed("127.0.0.5", t0 + seconds(i * 7))) << i;
    EXPECT_FALSE(failures.LockedOut("127.0.0.5", t0 + seconds(i * 7))) << i;
  }
}

TEST(TokenFailures, ManyAddressesAreForgottenOnceTheirMinuteIsOver) {
  TokenFailures failures;
  const Clock::time_point t0{};
  // The integer division puts 100 failures at one time and the next 100 a full 61 s later, so each
  // batch comes after the previous batch's minute has ended.
  for (size_t i = 0; i < 3 * TokenFailures::kKept; ++i)
    failures.Failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + seconds(i / 100 * 61));
  // An address locked out now is still locked out after the forgetting.
  for (int i = 0; i < 10; ++i) failures.Failed("127.0.0.9", t0 + seconds(2000));
  // These new addresses arrive one second into the lockout and push the table past what it keeps.
  // Forgetting must spare entries still in force, or failures from elsewhere would lift a lockout
  // early.
  for (size_t i = 0; i < 2 * TokenFailures::kKept; ++i) failures.Failed("10.1.0." + std::to_string(i), t0 + seconds(2001));
  EXPECT_TRUE(failures.LockedOut("127.0.0.9", t0 + seconds(2001)));
}

// Gives a different address for each index: the last number runs from 1 to 250, then the third
// goes up by one. Index 249 ends in 0.250 and index 250 in 1.1.
std::string Address(size_t i) { return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

TEST(TokenFailures, BeyondAHundredAMinuteOverAllAddressesGuessersAreNotHeard) {
  TokenFailures failures;
  const Clock::time_point t0{};
  // Two failures a second, each from a new address, put the hundredth at 49 s. The limit is asked
  // before each one is recorded, so it must still be open with 99 counted.
  for (size_t i = 0; i < TokenFailures::kMaxFailuresInAll; ++i) {
    EXPECT_FALSE(failures.LimitedInAll(t0 + seconds(i / 2))) << i;
    failures.Failed(Address(i), t0 + seconds(i / 2));
  }
  const auto now = t0 + seconds(50);
  EXPECT_TRUE(failures.LimitedInAll(now));
  EXPECT_TRUE(failures.Held(Address(3), now)) << "an address that has guessed";
  // While the overall limit is reached, an address without failures of its own may still present a
  // token, so guessing elsewhere doesn't shut it out.
  EXPECT_FALSE(failures.Held("10.9.9.9", now)) << "one that has not";
  EXPECT_FALSE(failures.LockedOut(Address(3), now)) << "no address reached its own limit";
  // A minute after the first ones, fewer than a hundred are within it.
  EXPECT_FALSE(failures.LimitedInAll(t0 + seconds(60)));
  // This address failed at 1 s, so its own failure is only 59 s old. It is free because Held
  // applies only while the overall limit does, and at 60 s the two failures from 0 s have dropped
  // out, leaving 98.
  EXPECT_FALSE(failures.Held(Address(3), t0 + seconds(60)));
}

TEST(TokenFailures, RefusalsAreReportedAtOnceThenOnceAMinute) {
  TokenFailures failures;
  const Clock::time_point t0{};
  EXPECT_EQ(failures.NextReport(), std::nullopt);
  // The 100 failures come from 40 addresses. The refusal that follows makes 101 from 41, of which
  // the line names the first 16 and counts the other 25.
  for (size_t i = 0; i < TokenFailures::kMaxFailuresInAll; ++i) failures.Failed(Address(i % 40), t0);
  failures.Refused("10.9.9.9", t0 + seconds(1));
  ASSERT_TRUE(failures.NextReport().has_value());
  EXPECT_LE(*failures.NextReport(), t0 + seconds(1)) << "the first line is due at once";
  EXPECT_EQ(failures.Report(t0 + seconds(1)),
            "101 wrong tokens within a minute over all addresses, from 41 addresses: 10.2.0.1, 10.2.0.2, 10.2.0.3, "
            "10.2.0.4, 10.2.0.5, 10.2.0.6, 10.2.0.7, 10.2.0.8, 10.2.0.9, 10.2.0.10, 10.2.0.11, 10.2.0.12, 10.2.0.13, "
            "10.2.0.14, 10.2.0.15, 10.2.0.16 and 25 more; beyond 100 a minute, wrong tokens are answered 429");
  // Making the report uses up what was due, and only another refusal schedules the next.
  EXPECT_EQ(failures.NextReport(), std::nullopt) << "nothing refused since";
  for (int i = 0; i < 3; ++i) failures.Refused(i == 2 ? "10.9.9.8" : "10.9.9.9", t0 + seconds(10 + i));
  EXPECT_EQ(failures.Report(t0 + seconds(12)), std::nullopt) << "one line a minute";
  // The first line was written at 1 s, so the next is due at 61 s, however early the new refusals
  // came.
  EXPECT_EQ(failures.NextReport(), t0 + seconds(61));
  // Counts the refusals at 10, 11 and 12 s, two of them from one address, and leaves out what the
  // first line reported.
  EXPECT_EQ(failures.Report(t0 + seconds(61)),
            "3 wrong tokens within a minute over all addresses, from 2 addresses: 10.9.9.9, 10.9.9.8; "
            "beyond 100 a minute, wrong tokens are answered 429");
  // After a quiet minute, the next refusal's line counts the failures that led to it.
  for (size_t i = 0; i < TokenFailures::kMaxFailuresInAll; ++i) failures.Failed("10.3.0.1", t0 + seconds(200));
  failures.Refused("10.3.0.2", t0 + seconds(201));
  const auto line = failures.Report(t0 + seconds(201));
  ASSERT_TRUE(line.has_value());
  // The cut at the semicolon drops the fixed ending. With only two addresses, no "and more" part
  // appears.
  EXPECT_EQ(line->substr(0, line->find(';')),
            "101 wrong tokens within a minute over all addresses, from 2 addresses: 10.3.0.1, 10.3.0.2");
}

TEST(TokenFailures, GuessersFromMoreAddressesThanAreKeptStillCountInAll) {
  TokenFailures failures;
  const Clock::time_point t0{};
  // All failures share one time, so none can expire to make room, and the last ten addresses find
  // the table full.
  for (size_t i = 0; i < TokenFailures::kMostKept + 10; ++i)
    failures.Failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256),
                    t0);
  EXPECT_TRUE(failures.LimitedInAll(t0));
  EXPECT_TRUE(failures.Held("10.0.0.1", t0));
  // Rebuilds the address the loop made for index kMostKept + 5. The second number is fixed at 0,
  // so the two agree only while that index is below 65536.
  const std::string beyond = "10.0." + std::to_string((TokenFailures::kMostKept + 5) / 256 % 256) + "." +
                             std::to_string((TokenFailures::kMostKept + 5) % 256);
  EXPECT_FALSE(failures.Held(beyond, t0)) << "not remembered, so memory stays bounded";
  for (int i = 0; i < 100; ++i) failures.Refused("10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250), t0);
  const auto line = failures.Report(t0);
  ASSERT_TRUE(line.has_value());
  // The 100 refusals make up half of the 200, and the failures before them add no more than 100,
  // however many there were. The 61 characters end just after the address count, so a change of
  // wording needs a new length.
  EXPECT_EQ(line->substr(0, 61), "200 wrong tokens within a minute over all addresses, from 200") << *line;
}

}  // namespace
}  // namespace quillmark
