#pragma once
// The console's one page: markup, style and script together, nothing
// fetched from anywhere else.

#include <string>

namespace quillmark {

// With `control`, the page offers to end a session and to type into it.
std::string ConsolePage(bool control);

}  // namespace quillmark
