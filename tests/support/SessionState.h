#pragma once
// A session's whole model as text, read through its public face only, so
// two sessions can be compared (one live, one restored from a snapshot)
// without trusting the code that carried one into the other. Also a host
// link that only records the replies it is given.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/IHost.h"

namespace quillmark {
class Terminal;
}

namespace quillmark::testing {

// Every setting, the key mode and every page and field with all it holds;
// the last activity is left out (a restore takes it as an age).
std::string SessionState(Terminal& session);

// The whole screen as a reconnection would draw it, lock text shown.
std::string RedrawnScreen(Terminal& session);

class RecordingHost final : public IHost {
 public:
  void SendData(int32_t lTerminalID, std::string_view sData, std::string_view) override {
    replies.push_back(std::to_string(lTerminalID) + ":" + std::string(sData));
  }
  std::vector<std::string> replies;
};

}  // namespace quillmark::testing
