#pragma once
// One connection from a host application to the base port: cuts the byte
// stream into frames, answers the base-station commands, hands terminal
// commands to their sessions and frames every message back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/IHost.h"
#include "link/Socket.h"
#include "common/Trace.h"
#include "net/HostFrames.h"

namespace quillmark {

class Base;
class SnapshotCarrier;
class SnapshotReader;

class Host final : public std::enable_shared_from_this<Host>, public IHost {
 public:
  // Returns the remote address of the new connection.
  std::string Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace,
                         Socket::Handle socketHandle, Base* base);
  void Terminate();
  // A live upgrade: the link (its descriptor, unsent output, half-received
  // frame) carried either way; Resume sets up a link taken over and
  // carries it in.
  bool CanHandOver() const;
  void Carry(SnapshotCarrier& carry);
  void Resume(ProcessTrace* processTrace, const ObjectTrace& objectTrace, SnapshotReader& in, Base* base);

  void TerminalInitialized(int32_t lTerminalID);
  void TerminalAbort(int32_t lTerminalID);
  void TerminalRestart(int32_t lTerminalID);
  // `traceData`, when given, is what the trace shows instead of `sData`
  // (password values masked); the frame always carries `sData`.
  void SendResponse(int32_t lTerminalID, std::string_view sData, std::string_view traceData = {});
  void SendData(int32_t lTerminalID, std::string_view sData, std::string_view traceData) override {
    SendResponse(lTerminalID, sData, traceData);
  }

  const std::string& RemoteAddress() const { return remoteAddress_; }
  std::chrono::system_clock::time_point ConnectedAt() const { return connectedAt_; }

 private:
  void mobjSocket_Receive();
  void mobjSocket_Close();
  void ProcessPacket(std::string_view packet);
  bool ParseBuffer(std::string_view packet, int32_t& terminalNumber, std::string_view& command);
  void BaseCommand(std::string_view command);
  void TerminalCommand(int32_t terminalNumber, std::string_view command);
  void SetHostUp();

  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  Base* base_ = nullptr;
  std::unique_ptr<Socket> mobjSocket;
  std::string remoteAddress_;
  HostFrames frames_;
  std::chrono::system_clock::time_point connectedAt_ = std::chrono::system_clock::now();
};

}  // namespace quillmark
