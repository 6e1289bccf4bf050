#pragma once
// The server's word to systemd (Type=notify): ready once the listeners are
// open, a status line kept current, and the watchdog's keep-alive sent from
// the event thread itself, so a loop that hangs is restarted. Outside
// systemd (no NOTIFY_SOCKET) it does nothing at all.

#include "common/Asio.h"
#include <chrono>
#include <functional>
#include <string>

namespace quillmark {

class ServiceNotify {
 public:
  ServiceNotify();
  ~ServiceNotify();
  ServiceNotify(const ServiceNotify&) = delete;
  ServiceNotify& operator=(const ServiceNotify&) = delete;

  bool Active() const { return active_; }
  // Zero when the unit sets no watchdog.
  std::chrono::microseconds WatchdogPeriod() const { return watchdog_; }

  // Starts the keep-alive and the status checks on the event loop; `status`
  // gives the current status line.
  void Start(std::function<std::string()> status);
  void Ready();
  // A live upgrade's successor: this process is the main one now, and ready.
  // Waits (briefly) until systemd has read it, so that the predecessor's
  // exit that follows is not taken for the service's end.
  void ReadyAsSuccessor();
  void Status(const std::string& line);
  // Shutdown has begun: said once, and the timers stop.
  void Stopping();

  // How often the status line is compared with the last one sent.
  static constexpr std::chrono::seconds kStatusCheck{1};

 private:
  void Notify(const std::string& state);
  void KeepAlive();
  void CheckStatus();

  bool active_ = false;
  std::chrono::microseconds watchdog_{0};
  std::function<std::string()> status_;
  std::string lastStatus_;
  asio::steady_timer keepAlive_;
  asio::steady_timer statusCheck_;
};

}  // namespace quillmark
