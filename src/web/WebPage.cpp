#include "web/WebPage.h"

namespace quillmark {

std::string_view WebPageHtml() { return "<!doctype html><title>Quillmark</title>\n"; }
std::string_view WebPageScript() { return ""; }
std::string_view WebPageStyle() { return ""; }

}  // namespace quillmark
