#include "remote/RawSsh.h"

#include <algorithm>

namespace quillmark::testing {

void Put32(std::string& out, uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
}

std::string SshString(const std::string& text) {
  std::string out;
  Put32(out, static_cast<uint32_t>(text.size()));
  return out + text;
}

std::string SshPacket(const std::string& payload) {
  size_t padding = 8 - (4 + 1 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  std::string out;
  Put32(out, static_cast<uint32_t>(1 + payload.size() + padding));
  out += static_cast<char>(padding);
  return out + payload + std::string(padding, '\0');
}

namespace {
std::string RandomBytes(size_t n, std::mt19937& random) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}
}  // namespace

std::string KexOpening(const std::string& kex, std::mt19937& random) {
  std::string init(1, '\x14');
  init += RandomBytes(16, random);
  for (const char* list : {kex.c_str(), "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-256", "aes128-ctr", "aes128-ctr",
                           "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""})
    init += SshString(list);
  init += '\0';
  Put32(init, 0);
  std::string value(1, '\x1e');
  if (kex.rfind("diffie-hellman-group", 0) == 0) {
    const size_t bytes = kex.find("group18") != std::string::npos   ? 1024
                         : kex.find("group16") != std::string::npos ? 512
                                                                    : 256;
    std::string e = RandomBytes(bytes, random);
    e[0] = static_cast<char>(0x40 | (e[0] & 0x3F));  // below the prime, above 1
    value += SshString(e);
  } else {
    value += SshString(RandomBytes(32, random));
  }
  return "SSH-2.0-flood\r\n" + SshPacket(init) + SshPacket(value);
}

SshAnswer ParseSsh(const std::string& in) {
  SshAnswer a;
  const size_t banner = in.find("\r\n");
  if (banner == std::string::npos) return a;
  a.version = in.substr(0, banner);
  auto u32 = [&](size_t at) {
    return (uint32_t(uint8_t(in[at])) << 24) | (uint32_t(uint8_t(in[at + 1])) << 16) |
           (uint32_t(uint8_t(in[at + 2])) << 8) | uint8_t(in[at + 3]);
  };
  for (size_t at = banner + 2; in.size() >= at + 6;) {
    const uint32_t length = u32(at);
    if (in.size() < at + 4 + length || length < 2) break;
    const int message = uint8_t(in[at + 5]);
    a.messages.push_back(message);
    if (message == 1 && length >= 14) {
      a.reason = u32(at + 6);
      a.disconnect = in.substr(at + 14, std::min<size_t>(u32(at + 10), length));
      break;
    }
    if (message != 20) break;  // after its KEXINIT the rest is the exchange's
    at += 4 + length;
  }
  return a;
}

}  // namespace quillmark::testing
