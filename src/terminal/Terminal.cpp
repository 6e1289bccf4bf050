#include "terminal/Terminal.h"

#include "common/Trap.h"
#include "config/Config.h"
#include "net/Base.h"
#include "net/Host.h"

namespace quillmark {

Terminal::Terminal() = default;
Terminal::~Terminal() = default;

void Terminal::Initialize(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Base* base,
                          int32_t terminalID) {
  objectTrace.WriteTrace(1, "Initialize", "Terminal ", terminalID, " being initialized ...");
  processTrace_ = processTrace;
  trace_ = objectTrace.CreateChild("Terminal");
  error_ = trace_.ErrorObject();
  Trap(error_, "Initialize", Code::k100, Pass::On, [&] {
    base_ = base;
    NoClipping_ = base_->Config().TerminalNoClipping(terminalID);
    CurrentPage_ = 0;
    KeyboardLocked_ = true;
    AdvisoryShown_ = false;
    ID_ = terminalID;
    GetSettings();
  });
}

void Terminal::GetSettings() {
  Trap(error_, "GetSettings", Code::k100, Pass::On, [&] {
    const quillmark::Config& config = base_->Config();
    Rows_ = config.TerminalRows(ID_);
    Cols_ = config.TerminalCols(ID_);
    InitString_ = config.TerminalInitString(ID_);
    trace_.WriteTrace(1, "GetSettings", "Rows: ", Rows_, " Cols: ", Cols_, " Init: [", InitString_, "]");
  });
}

void Terminal::Initialized() {
  Trap(error_, "Initialized", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Initialized", "Terminal ", ID_, " is being initialized.");
    CurrentPage_ = 0;
    AdvisoryShown_ = false;
    GetSettings();
  });
}

void Terminal::Online() {
  Trap(error_, "Online", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Online", "Terminal ", ID_, " is going online.");
    AdvisoryShown_ = false;
  });
}

void Terminal::Offline() {
  Trap(error_, "Offline", Code::k100, Pass::On,
       [&] { trace_.WriteTrace(1, "Offline", "Terminal ", ID_, " is going offline."); });
}

void Terminal::Terminate() {
  Trap(error_, "Terminate", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(1, "Terminate", "Terminal ", ID_, " is being Terminated ...");
    base_ = nullptr;
    client_ = nullptr;
    host_.reset();
  });
}

void Terminal::HostLock() {
  Trap(error_, "HostLock", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(3, "HostLock", "Locking Keyboard");
    KeyboardLocked_ = true;
  });
}

void Terminal::HostUnlock() {
  Trap(error_, "HostUnlock", Code::k100, Pass::On, [&] {
    trace_.WriteTrace(3, "HostUnlock", "Unlocking Keyboard");
    KeyboardLocked_ = false;
  });
}

void Terminal::ParseHost(std::string_view) {}

}  // namespace quillmark
