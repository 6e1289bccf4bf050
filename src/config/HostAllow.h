#pragma once
// Who may connect to the base port: IPv4 addresses and CIDR ranges. An empty
// list lets anyone in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

class HostAllow {
 public:
  // Anyone.
  HostAllow() = default;
  // Nobody: what stands while the setting has not been read.
  static HostAllow Nobody();
  // Reads a comma-separated list. An item that is not an address or a range
  // lets nobody in and is added to `unreadable`; the other items stand.
  static HostAllow Parse(std::string_view list, std::vector<std::string>& unreadable);

  // `address` is dotted IPv4 text; anything else is refused while a list is set.
  bool Allows(std::string_view address) const;

 private:
  struct Range {
    uint32_t network, mask;
  };
  bool anyone_ = true;
  std::vector<Range> ranges_;
};

}  // namespace quillmark
