#pragma once

#include <string>

namespace quillmark {

// The machine's own IPv4 address as dotted text: QUILLMARK_INTERFACE_ADDRESS
// when set, else the first address of an interface that is up and not
// loopback, else "127.0.0.1" (no separate interface address).
std::string GetLocalIP();

}  // namespace quillmark
