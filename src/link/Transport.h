#pragma once
// What carries a terminal link. Its word is what the trace, the console and
// the metrics show of it.

#include <string_view>

namespace quillmark {

enum class Transport { Telnet, Tls, Ssh, Web };

constexpr std::string_view Word(Transport transport) {
  switch (transport) {
    case Transport::Telnet:
      return "telnet";
    case Transport::Tls:
      return "tls";
    case Transport::Ssh:
      return "ssh";
    case Transport::Web:
      return "web";
  }
  return "";
}

}  // namespace quillmark
