/*
 * Decides whether a request may use the console and slows down token guessing. Check tests the
 * Host value first, then the token from the header, the cookie or the query, and last the mark
 * needed for changes; it keeps no state between calls. TokenFailures is separate: failures enter
 * through Failed, LockedOut and Held read what it stored, and refusals gathered by Refused leave
 * as one line through Report. Its rings rely on callers passing times that do not go backwards.
 */
#include "admin/Access.h"

namespace quillmark {

namespace {

// The -1 for anything but a hex digit is what lets PercentDecoded test a digit before using it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query value: "%41" gives 4 * 16 + 1 = 65, an "A". An incomplete or malformed escape
// such as "%4" or "%zz" is kept as written.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Strips spaces only, not tabs. The result is a view into the caller's text and owns nothing.
std::string_view Trimmed(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view expected) {
  // A length mismatch is noted here and the loop still runs over all of `expected`, with zeros for
  // the bytes `given` lacks. Returning early would let the timing show how much matched. Two empty
  // strings compare equal, so callers must rule out an empty token themselves.
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

std::string QueryValue(std::string_view target, std::string_view name) {
  const size_t question = target.find('?');
  if (question == target.npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The first parameter of that name wins, and a name without "=" gives an empty value just as
    // an absent one does. Names are compared undecoded.
    if (pair.substr(0, eq) == name) return eq == pair.npos ? std::string() : PercentDecoded(pair.substr(eq + 1));
    if (amp == query.npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

Access::Access(std::string address, int port, std::string token)
    : address_(std::move(address)), port_(std::to_string(port)), token_(std::move(token)) {}

namespace {
// An IPv6 address goes in brackets where a port may follow.
std::string UrlHost(std::string_view address) {
  // A colon is what marks the address as IPv6.
  if (address.find(':') == address.npos) return std::string(address);
  return "[" + std::string(address) + "]";
}
}  // namespace

std::string Access::OwnAddress(std::string_view local) const {
  return UrlHost(local.empty() ? std::string_view(address_) : local) + ":" + port_;
}

// The address the request came in on names the console (the configured
// address may be the any-address); on port 80 a browser leaves the port out.
bool Access::OwnName(std::string_view host, std::string_view local) const {
  if (host == OwnAddress(local)) return true;
  return port_ == "80" && host == UrlHost(local.empty() ? std::string_view(address_) : local);
}

bool Access::OwnOrigin(std::string_view origin, std::string_view local) const {
  constexpr std::string_view kScheme = "http://";
  // The scheme must match exactly; what follows is held to the same rule as the Host header, port
  // 80 included.
  return origin.substr(0, kScheme.size()) == kScheme && OwnName(origin.substr(kScheme.size()), local);
}

bool IsBearer(std::string_view authorization, std::string_view& credentials) {
  constexpr std::string_view kBearer = "bearer";
  // The length test comes first so that the index is in range. "Bearer" alone is refused, while
  // "Bearer " passes with empty credentials; on false `credentials` is left untouched.
  if (authorization.size() <= kBearer.size() || authorization[kBearer.size()] != ' ') return false;
  // Setting bit 0x20 turns an upper-case letter into its lower-case one: "B" is 0x42 and becomes
  // 0x62.
  for (size_t i = 0; i < kBearer.size(); ++i)
    if ((authorization[i] | 0x20) != kBearer[i]) return false;
  credentials = Trimmed(authorization.substr(kBearer.size()));
  return true;
}

bool Access::BearerMatches(std::string_view authorization) const {
  std::string_view given;
  return IsBearer(authorization, given) && SameSecret(given, token_);
}

// Looks in the same three places as Check but compares nothing. A cookie of the right name counts
// even with no value, whereas an empty bearer or query token does not.
bool Access::TokenGiven(const Request& request) const {
  std::string_view given;
  if (IsBearer(request.authorization, given) && !given.empty()) return true;
  std::string_view cookie = request.cookie;
  while (!cookie.empty()) {
    const size_t semi = cookie.find(';');
    const std::string_view pair = Trimmed(cookie.substr(0, semi));
    if (pair.substr(0, pair.find('=')) == kCookieName) return true;
    if (semi == cookie.npos) break;
    cookie.remove_prefix(semi + 1);
  }
  return !QueryValue(request.target, "token").empty();
}

// Goes on past a cookie of the right name with a wrong value, so a later one may still match. The
// value is compared as Cookie writes it, without decoding.
bool Access::CookieMatches(std::string_view cookie) const {
  while (!cookie.empty()) {
    const size_t semi = cookie.find(';');
    std::string_view pair = Trimmed(cookie.substr(0, semi));
    const size_t eq = pair.find('=');
    if (eq != pair.npos && pair.substr(0, eq) == kCookieName && SameSecret(pair.substr(eq + 1), token_))
      return true;
    if (semi == cookie.npos) break;
    cookie.remove_prefix(semi + 1);
  }
  return false;
}

bool Access::TokenInTarget(std::string_view target) const {
  if (token_.empty()) return false;
  const std::string given = QueryValue(target, "token");
  return !given.empty() && SameSecret(given, token_);
}

// With no expiry given, the browser drops the cookie when its session ends. HttpOnly hides it from
// page scripts.
std::string Access::Cookie() const {
  return std::string(kCookieName) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

Access::Verdict Access::Check(const Request& request) const {
  // A page of another site reaching the console through a name of its own
  // carries that name here.
  if (!OwnName(request.host, request.local)) return Verdict::WrongHost;
  // Kept apart because a bearer token also spares the request the cross-site test below: browsers
  // do not attach one by themselves as they do cookies. Without the empty test, a bare "Bearer "
  // would match an unset token and skip that test.
  const bool bearer = !token_.empty() && BearerMatches(request.authorization);
  if (!token_.empty() && !bearer && !CookieMatches(request.cookie) && !TokenInTarget(request.target))
    return TokenGiven(request) ? Verdict::WrongToken : Verdict::NoToken;
  if (!request.changesState || bearer) return Verdict::Allowed;
  // A cross-site form or script cannot add this header without asking first,
  // and its Origin is its own.
  if (request.marker == "1" || OwnOrigin(request.origin, request.local)) return Verdict::Allowed;
  return Verdict::CrossSite;
}

bool TokenFailures::LockedOut(const std::string& address, Clock::time_point now) const {
  const auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.lockedUntil;
}

bool TokenFailures::Failed(const std::string& address, Clock::time_point now) {
  // Recorded before the address is looked up, so the failure counts in all even when the address
  // is not remembered.
  inAll_[inAllNext_] = Failure{now, address};
  inAllNext_ = (inAllNext_ + 1) % kMaxFailuresInAll;
  if (inAllCount_ < kMaxFailuresInAll) ++inAllCount_;
  // A sweep walks every address: at most one a second, however many fail.
  if (entries_.size() >= kKept && now - swept_ >= std::chrono::seconds(1)) {
    swept_ = now;
    ForgetExpired(now);
  }
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= kMostKept) return false;
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  entry.failures[entry.next] = now;
  entry.next = (entry.next + 1) % kMaxFailures;
  if (entry.count < kMaxFailures) ++entry.count;
  // The oldest of the last ten is the one the ring goes on to next.
  if (entry.count < kMaxFailures || now - entry.failures[entry.next] >= kWindow) return false;
  // Ten new failures are needed for another lockout. The times stay in the ring, since Held and
  // ForgetExpired still read the newest.
  entry.count = 0;
  entry.lockedUntil = now + kLockout;
  // The lockout stands either way; false here only means that no trace is due.
  if (entry.everReported && now - entry.reported < kWindow) return false;
  entry.everReported = true;
  entry.reported = now;
  return true;
}

void TokenFailures::ForgetExpired(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& item) {
    const Entry& entry = item.second;
    // `next` is the slot to be written next, so the newest time is one behind it: for 0 that is
    // slot 9.
    const auto newest = entry.failures[(entry.next + kMaxFailures - 1) % kMaxFailures];
    return now >= entry.lockedUntil && now - newest >= kWindow &&
           (!entry.everReported || now - entry.reported >= kWindow);
  });
}

bool TokenFailures::LimitedInAll(Clock::time_point now) const {
  // The oldest of the last hundred is the one the ring goes on to next.
  return inAllCount_ == kMaxFailuresInAll && now - inAll_[inAllNext_].when < kWindow;
}

bool TokenFailures::Held(const std::string& address, Clock::time_point now) const {
  if (!LimitedInAll(now)) return false;
  const auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  // An entry is created only together with a failure, so its newest slot holds a real time.
  return now - entry.failures[(entry.next + kMaxFailures - 1) % kMaxFailures] < kWindow;
}

void TokenFailures::Tally(const std::string& address) {
  if (tallyAddresses_.size() >= kMostKept) {
    if (!tallyAddresses_.contains(address)) tallyMoreAddresses_ = true;
    return;
  }
  if (tallyAddresses_.insert(address).second && tallyNamed_.size() < kNamed) tallyNamed_.push_back(address);
}

void TokenFailures::Refused(const std::string& address, Clock::time_point now) {
  // The first refusal after a quiet minute: its line also counts the
  // failures that led to it.
  if (tally_ == 0 && (!everReported_ || now - reported_ >= kWindow)) {
    for (size_t i = 0; i < inAllCount_; ++i) {
      // Walks from oldest to newest, also while the ring is filling: with 3 stored and
      // `inAllNext_` at 3, the first index is (3 + 100 - 3 + 0) % 100 = 0.
      const Failure& failure = inAll_[(inAllNext_ + kMaxFailuresInAll - inAllCount_ + i) % kMaxFailuresInAll];
      if (now - failure.when >= kWindow) continue;
      ++tally_;
      Tally(failure.address);
    }
  }
  ++tally_;
  Tally(address);
}

std::optional<TokenFailures::Clock::time_point> TokenFailures::NextReport() const {
  if (tally_ == 0) return std::nullopt;
  // Before the first report this is the clock's zero point, so the line is due at once.
  return everReported_ ? reported_ + kWindow : Clock::time_point{};
}

std::optional<std::string> TokenFailures::Report(Clock::time_point now) {
  if (tally_ == 0 || (everReported_ && now - reported_ < kWindow)) return std::nullopt;
  std::string line = std::to_string(tally_) + " wrong tokens within a minute over all addresses, from ";
  if (tallyMoreAddresses_)
    line += "more than " + std::to_string(kMostKept);
  else
    line += std::to_string(tallyAddresses_.size());
  line += tallyAddresses_.size() == 1 && !tallyMoreAddresses_ ? " address: " : " addresses: ";
  for (size_t i = 0; i < tallyNamed_.size(); ++i) line += (i ? ", " : "") + tallyNamed_[i];
  // Twenty addresses give sixteen names and "and 4 more".
  const size_t unnamed = tallyAddresses_.size() - tallyNamed_.size();
  if (unnamed > 0 || tallyMoreAddresses_) line += " and " + std::string(tallyMoreAddresses_ ? "more than " : "") +
                                                  std::to_string(unnamed) + " more";
  line += "; beyond " + std::to_string(kMaxFailuresInAll) + " a minute, wrong tokens are answered 429";
  // Emptying the tally while setting `reported_` makes the next line cover only later refusals and
  // wait out a full minute.
  tally_ = 0;
  tallyNamed_.clear();
  tallyAddresses_.clear();
  tallyMoreAddresses_ = false;
  reported_ = now;
  everReported_ = true;
  return line;
}

}  // namespace quillmark
