/*
 * Turns the setting's text into network and mask pairs in host byte order, and tests an address
 * against them until one matches. The anyone_ flag, not an empty range list, is what lets
 * everybody in, so a list whose items all failed to parse still admits nobody.
 */
#include "config/HostAllow.h"

#include <arpa/inet.h>

#include <charconv>

namespace quillmark {

namespace {

std::string_view Trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// Strict dotted quad, as inet_pton reads it (no octal, no short forms).
bool ToAddress(std::string_view text, uint32_t& address) {
  const std::string copy(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  return true;
}

// The number must use up the whole text, so "24x" fails just as 33 does.
bool ToPrefixLength(std::string_view text, int& bits) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && bits >= 0 &&
         bits <= 32;
}

}  // namespace

HostAllow HostAllow::Nobody() {
  HostAllow none;
  none.anyone_ = false;
  return none;
}

HostAllow HostAllow::Parse(std::string_view list, std::vector<std::string>& unreadable) {
  HostAllow allow;
  // The last item sets start to size + 1, which ends the loop.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == list.npos) comma = list.size();
    const std::string_view item = Trim(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    allow.anyone_ = false;
    const size_t slash = item.find('/');
    uint32_t address = 0;
    int bits = 32;
    if (!ToAddress(item.substr(0, slash), address) ||
        (slash != item.npos && !ToPrefixLength(item.substr(slash + 1), bits))) {
      unreadable.emplace_back(item);
      continue;
    }
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    allow.ranges_.push_back({address & mask, mask});
  }
  return allow;
}

bool HostAllow::Allows(std::string_view address) const {
  if (anyone_) return true;
  uint32_t a = 0;
  if (!ToAddress(address, a)) return false;
  for (const Range& r : ranges_)
    if ((a & r.mask) == r.network) return true;
  return false;
}

}  // namespace quillmark
