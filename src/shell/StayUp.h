#pragma once
// The process spine: start-up in order, the inactivity sweep, and the
// shutdown steps when the close request arrives.

#include <memory>
#include <string>

#include "common/Trace.h"
#include "shell/InstanceCounters.h"

namespace quillmark {

class Console;
class Server;
class SettingsStore;
class Timer;

class StayUp {
 public:
  StayUp(ProcessTrace& processTrace, SettingsStore& settings);
  ~StayUp();

  // Starts everything; failures are reported and the process keeps running
  // with whatever started.
  void Form_Load();
  // The close request: runs the shutdown steps in order, ignoring failures.
  void QueryUnload();

  quillmark::Server* Server() { return server_.get(); }
  // The instance monitor, for code that reports its objects to it.
  InstanceCounters& Instances() { return instances_; }

 private:
  void mobjTimer_Timeout();

  ProcessTrace& processTrace_;
  SettingsStore& settings_;
  ObjectTrace trace_;
  ErrorObject error_;
  std::unique_ptr<quillmark::Server> server_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Timer> mobjTimer;
  InstanceCounters instances_;
};

}  // namespace quillmark
