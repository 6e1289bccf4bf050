#pragma once
// Who may use the console: requests for the console's own address only, the
// token when one is set, and for a request that changes something a mark
// that a page of another site cannot put on it.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmark {

class Access {
 public:
  // `address`:`port` is where the console listens; `token` may be empty.
  Access(std::string address, int port, std::string token);

  // NoToken: none was given; WrongToken: one was, and it is not the token.
  enum class Verdict { Allowed, WrongHost, NoToken, WrongToken, CrossSite };

  struct Request {
    std::string_view local;          // the address the request came in on
    std::string_view host;           // the Host header
    std::string_view authorization;  // the Authorization header
    std::string_view cookie;         // the Cookie header
    std::string_view target;         // path and query
    std::string_view origin;         // the Origin header
    std::string_view marker;         // the X-Quillmark-Console header
    bool changesState = false;
  };
  Verdict Check(const Request& request) const;
  // Whether the request carries a token at all, right or wrong.
  bool TokenGiven(const Request& request) const;

  // True when the target carries the right token: the answer then sets the
  // cookie, so the token need not stay in the address.
  bool TokenInTarget(std::string_view target) const;
  std::string Cookie() const;
  // The `host:port` a browser reaching the console on `local` must name
  // (an IPv6 address in brackets, as in a URL).
  std::string OwnAddress(std::string_view local) const;

  static constexpr std::string_view kCookieName = "quillmark_token";
  static constexpr std::string_view kMarkerHeader = "X-Quillmark-Console";

 private:
  bool BearerMatches(std::string_view authorization) const;
  bool CookieMatches(std::string_view cookie) const;

  // What the Host header must say for a request that came in on `local`.
  bool OwnName(std::string_view host, std::string_view local) const;
  bool OwnOrigin(std::string_view origin, std::string_view local) const;

  std::string address_;
  std::string port_;
  std::string token_;
};

// Wrong tokens by client address: an address that has given kMaxFailures
// of them within kWindow is refused for kLockout, so guessing costs time.
//
// Guessing spread over many addresses stays below every address's own
// limit, so wrong tokens are also counted over all addresses: beyond
// kMaxFailuresInAll within kWindow, a wrong token is answered 429, and an
// address that has given one within kWindow is not checked at all, so each
// further guess costs an address of its own. A right token from an address
// that has not failed still works.
class TokenFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLockout{60};
  // An operator with a stale cookie or a mistyped token fails a few times
  // a minute; this is ten addresses reaching their own limit in the same
  // minute, which only guessing does.
  static constexpr size_t kMaxFailuresInAll = 100;
  // Addresses beyond this many are forgotten once their minute is over.
  static constexpr size_t kKept = 1024;
  // Beyond this many within their minute, a new address is not remembered
  // (its wrong tokens still count in all), so guessing from millions of
  // addresses cannot take the memory.
  static constexpr size_t kMostKept = 16384;
  // How many of the addresses a trace line names.
  static constexpr size_t kNamed = 16;

  bool LockedOut(const std::string& address, Clock::time_point now) const;
  // Counts a wrong token. True when it locks the address out and the
  // lockout is to be traced (once a minute per address at most).
  bool Failed(const std::string& address, Clock::time_point now);

  // Whether more than kMaxFailuresInAll wrong tokens came within kWindow.
  bool LimitedInAll(Clock::time_point now) const;
  // Whether, while limited, a token from `address` is refused unchecked.
  bool Held(const std::string& address, Clock::time_point now) const;
  // A wrong token answered 429 because of the limit in all, checked or not.
  void Refused(const std::string& address, Clock::time_point now);
  // The line to trace now about the wrong tokens refused: at once when the
  // refusals begin, with those that led to them, and then once a minute
  // while they go on, each with the count and the addresses since the last.
  std::optional<std::string> Report(Clock::time_point now);
  // When Report has a line to give, if refusals wait for one.
  std::optional<Clock::time_point> NextReport() const;

 private:
  struct Entry {
    // The times of the last kMaxFailures failures, oldest at `next`.
    std::array<Clock::time_point, kMaxFailures> failures{};
    size_t next = 0;
    int count = 0;
    Clock::time_point lockedUntil{};
    Clock::time_point reported{};
    bool everReported = false;
  };
  void ForgetExpired(Clock::time_point now);
  void Tally(const std::string& address);
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point swept_{};

  // The last kMaxFailuresInAll failures over all addresses, oldest at
  // `inAllNext`.
  struct Failure {
    Clock::time_point when{};
    std::string address;
  };
  std::vector<Failure> inAll_ = std::vector<Failure>(kMaxFailuresInAll);
  size_t inAllNext_ = 0;
  size_t inAllCount_ = 0;
  // Wrong tokens refused since the last line, and their addresses (the
  // first ones in order, all of them up to kMostKept to count them).
  size_t tally_ = 0;
  std::vector<std::string> tallyNamed_;
  std::unordered_set<std::string> tallyAddresses_;
  bool tallyMoreAddresses_ = false;
  Clock::time_point reported_{};
  bool everReported_ = false;
};

// Whether the "Authorization" value uses the scheme `Bearer` (in any letter
// case); `credentials` is what follows it.
bool IsBearer(std::string_view authorization, std::string_view& credentials);

// Compares in time that depends only on the length of `expected`.
bool SameSecret(std::string_view given, std::string_view expected);
// The value of query parameter `name`, percent-decoded; empty when absent.
std::string QueryValue(std::string_view target, std::string_view name);

}  // namespace quillmark
