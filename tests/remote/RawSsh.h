#pragma once
// SSH's opening as a stranger sends it, by hand: a banner, a KEXINIT and a
// public value, with no crypto of its own; and what the server answered in
// the clear. The end-to-end tests and the links bench flood with it.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quillmark::testing {

void Put32(std::string& out, uint32_t n);
// A length and the bytes.
std::string SshString(const std::string& text);
// A binary packet with no keys yet: length, padding length, payload, padding.
std::string SshPacket(const std::string& payload);

// A banner, a KEXINIT that asks for `kex` only and a random public value
// of the size the exchange takes.
std::string KexOpening(const std::string& kex, std::mt19937& random);

// What the server said: its version line, its packets' message numbers (in
// the clear, before any keys) and the words of a disconnect message.
struct SshAnswer {
  std::string version, disconnect;
  std::vector<int> messages;
  uint32_t reason = 0;
};
SshAnswer ParseSsh(const std::string& in);

}  // namespace quillmark::testing
