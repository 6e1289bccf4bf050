#pragma once
// What a session needs of its host link: a way to send the host a reply.
// The link itself lives in the connections layer above.

#include <cstdint>
#include <string_view>

namespace quillmark {

class IHost {
 public:
  // `traceData`, when given, is what the trace shows instead of `sData`
  // (password values masked); the frame always carries `sData`.
  virtual void SendData(int32_t lTerminalID, std::string_view sData, std::string_view traceData) = 0;

 protected:
  ~IHost() = default;
};

}  // namespace quillmark
