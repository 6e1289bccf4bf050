#pragma once
// The timeline of one terminal as a self-contained HTML page: every screen
// drawn as the terminal showed it, the keys and replies between them.

#include <string>
#include <vector>

#include "TraceReplay.h"

namespace quillmark::tools {

std::string HtmlTimeline(int terminal, const std::vector<TimelineEntry>& timeline);

}  // namespace quillmark::tools
