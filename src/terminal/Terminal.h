#pragma once
// One terminal session: the state kept for one terminal ID between the host
// application and the terminal's telnet connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Trace.h"

namespace quillmark {

class Base;
class Host;
class IClient;

class Terminal {
 public:
  Terminal();
  ~Terminal();

  void Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Base* base,
                  int32_t terminalID);
  void Terminate();
  void Online();
  void Offline();
  void Initialized();
  void HostLock();
  void HostUnlock();

  void Client(IClient* client) { client_ = client; }
  void Host(std::shared_ptr<quillmark::Host> host) { host_ = std::move(host); }
  void ParseHost(std::string_view text);

  int32_t ID() const { return ID_; }
  int32_t Rows() const { return Rows_; }
  int32_t Cols() const { return Cols_; }
  bool KeyboardLocked() const { return KeyboardLocked_; }
  bool AdvisoryShown() const { return AdvisoryShown_; }

  std::chrono::system_clock::time_point LastTouched{};

 private:
  void GetSettings();

  int32_t ID_ = 0;
  int32_t Rows_ = 0;
  int32_t Cols_ = 0;
  int32_t CurrentPage_ = 0;
  bool KeyboardLocked_ = true;
  bool AdvisoryShown_ = false;
  bool NoClipping_ = false;
  std::string AdvisoryText_;
  std::string InitString_;
  ProcessTrace* processTrace_ = nullptr;
  ObjectTrace trace_;
  ErrorObject error_;
  Base* base_ = nullptr;
  IClient* client_ = nullptr;
  std::shared_ptr<quillmark::Host> host_;
};

}  // namespace quillmark
