#pragma once
// The web terminal's page, its script and its style, as the server serves
// them: no framework, nothing built, nothing fetched from elsewhere.

#include <string_view>

namespace quillmark {

std::string_view WebPageHtml();
std::string_view WebPageScript();
std::string_view WebPageStyle();

}  // namespace quillmark
