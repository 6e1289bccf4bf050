/*
 * Sends the service's state to systemd and keeps two self-renewing timers on the event loop, one
 * for the watchdog and one for the status line. Start stores the status callback, so it comes
 * before Ready or ReadyAsSuccessor, which put the callback's text in their message. lastStatus_
 * holds the text sent last, and Status drops a line equal to it.
 */
#include "shell/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <unistd.h>

#include <cstdlib>

#include "common/EventLoop.h"

namespace quillmark {

ServiceNotify::ServiceNotify() : keepAlive_(EventLoop()), statusCheck_(EventLoop()) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket && *socket;
  if (!active_) return;
  uint64_t usec = 0;
  // The first argument 0 leaves the watchdog variables in the environment. A result of 0 or below
  // keeps the period at zero, and Start then skips the keep-alive.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

ServiceNotify::~ServiceNotify() {
  keepAlive_.cancel();
  statusCheck_.cancel();
}

void ServiceNotify::Notify(const std::string& state) {
  if (active_) sd_notify(0, state.c_str());
}

void ServiceNotify::Start(std::function<std::string()> status) {
  if (!active_) return;
  status_ = std::move(status);
  if (watchdog_.count() > 0) KeepAlive();
  statusCheck_.expires_after(kStatusCheck);
  statusCheck_.async_wait([this](const asio::error_code& ec) {
    if (!ec) CheckStatus();
  });
}

// Twice in each watchdog period, as systemd advises.
void ServiceNotify::KeepAlive() {
  Notify("WATCHDOG=1");
  // A watchdog period of 30 s gives a message every 15 s. The handler arms the next wait itself; a
  // cancelled wait arrives with an error and ends the chain.
  keepAlive_.expires_after(watchdog_ / 2);
  keepAlive_.async_wait([this](const asio::error_code& ec) {
    if (!ec) KeepAlive();
  });
}

void ServiceNotify::CheckStatus() {
  if (status_) Status(status_());
  statusCheck_.expires_after(kStatusCheck);
  statusCheck_.async_wait([this](const asio::error_code& ec) {
    if (!ec) CheckStatus();
  });
}

void ServiceNotify::Ready() {
  if (!active_) return;
  lastStatus_ = status_ ? status_() : std::string();
  Notify("READY=1\nSTATUS=" + lastStatus_);
}

void ServiceNotify::ReadyAsSuccessor() {
  if (!active_) return;
  lastStatus_ = status_ ? status_() : std::string();
  // One message carries the new main PID and the readiness together. The barrier after it waits at
  // most 5,000,000 microseconds, which is 5 s.
  Notify("MAINPID=" + std::to_string(::getpid()) + "\nREADY=1\nSTATUS=" + lastStatus_);
  (void)sd_notify_barrier(0, 5'000'000);
}

void ServiceNotify::Status(const std::string& line) {
  if (!active_ || line == lastStatus_) return;
  lastStatus_ = line;
  Notify("STATUS=" + line);
}

void ServiceNotify::Stopping() {
  if (!active_) return;
  keepAlive_.cancel();
  statusCheck_.cancel();
  Notify("STOPPING=1\nSTATUS=Shutting down");
  // Cleared only after the last message, since Notify sends nothing once it is false. Later calls
  // then do nothing.
  active_ = false;
}

}  // namespace quillmark
