#pragma once
// The console's answers built from the event thread's own state: the
// session and host lists and a screen as JSON, the metrics as Prometheus
// text.

#include <string>

namespace quillmark {

class ScreenGrid;
class Server;

std::string SessionsJson(Server& server);
std::string HostsJson(Server& server);
std::string ScreenJson(const ScreenGrid& screen);
std::string MetricsText(Server& server, size_t watchedScreens);

}  // namespace quillmark
