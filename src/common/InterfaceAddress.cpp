/*
 * Picks the IPv4 address reported as this machine's own: a process-wide string, while not empty,
 * overrides an interface lookup that runs afresh on each call.
 */
#include "common/InterfaceAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <utility>

namespace quillmark {

namespace {
std::string& Shared() {
  static std::string address;
  return address;
}
}  // namespace

void UseSharedAddress(std::string address) { Shared() = std::move(address); }
// The reference is to the one static string, so a later UseSharedAddress changes what its holder
// reads.
const std::string& SharedAddress() { return Shared(); }

std::string GetLocalIP() { return Shared().empty() ? MachineAddress() : Shared(); }

std::string MachineAddress() {
  // Set but empty counts as unset; other text is returned as it stands.
  if (const char* forced = std::getenv("QUILLMARK_INTERFACE_ADDRESS"); forced && *forced)
    return forced;
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface with a null address.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      found = text;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace quillmark
