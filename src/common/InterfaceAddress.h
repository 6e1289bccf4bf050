#pragma once

#include <string>

namespace quillmark {

// The machine's own IPv4 address as dotted text: QUILLMARK_INTERFACE_ADDRESS
// when set, else the first address of an interface that is up and not
// loopback, else "127.0.0.1" (no separate interface address).
// The pair's shared address (SharedAddress) when one is set, in its place.
std::string GetLocalIP();

// The address itself, whatever is shared: the replication link listens there.
std::string MachineAddress();

// A standby pair's shared (VRRP) address: the listeners open on it with
// IP_FREEBIND, so that they need not wait for the address to arrive.
void UseSharedAddress(std::string address);
const std::string& SharedAddress();

}  // namespace quillmark
