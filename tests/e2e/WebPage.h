#pragma once
// What a test needs of the web terminal's page: a device enrolled with
// --enroll, the token's first message, and the screen as the page keeps it.

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/Harness.h"

namespace e2e {

// The screen as the page keeps it: the whole screen, then each change
// applied in order; a change out of order is a gap.
struct PageScreen {
  std::vector<std::string> lines;
  int64_t seq = -1;
  int row = 0, col = 0;
  boost::json::array fields;
  boost::json::object keys;
  bool gap = false;

  // Takes a screen or changes message; false for any other.
  bool Apply(const std::string& text) {
    const boost::json::value v = boost::json::parse(text);
    if (const auto* s = v.as_object().if_contains("screen")) {
      const boost::json::object& o = s->as_object();
      lines.clear();
      for (const auto& line : o.at("lines").as_array()) lines.emplace_back(line.as_string().c_str());
      seq = o.at("seq").as_int64();
      Cursor(o.at("cursor").as_object());
      fields = o.at("fields").as_array();
      keys = o.at("keys").as_object();
      return true;
    }
    if (const auto* c = v.as_object().if_contains("changes")) {
      const boost::json::object& o = c->as_object();
      if (o.at("seq").as_int64() != seq + 1) gap = true;
      seq = o.at("seq").as_int64();
      for (const auto& cell : o.at("cells").as_array()) {
        const boost::json::object& span = cell.as_object();
        const std::string t(span.at("text").as_string().c_str());
        lines.at(span.at("row").as_int64() - 1).replace(span.at("col").as_int64() - 1, t.size(), t);
      }
      Cursor(o.at("cursor").as_object());
      if (const auto* f = o.if_contains("fields")) fields = f->as_array();
      return true;
    }
    return false;
  }
  void Cursor(const boost::json::object& c) {
    row = static_cast<int>(c.at("row").as_int64());
    col = static_cast<int>(c.at("col").as_int64());
  }
  std::string Key(const char* name) const { return std::string(keys.at(name).as_string().c_str()); }
};

// `quillmark --enroll ARGS` with the server's settings: the token it made,
// empty when it made none.
inline std::string Enroll(const std::string& settingsPath, const std::string& args) {
  const std::string cmd =
      "QUILLMARK_SETTINGS='" + settingsPath + "' " + std::string(QUILLMARK_BINARY) + " --enroll " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  const size_t at = out.find("#token=");
  if (at == std::string::npos) return {};
  return out.substr(at + 7, out.find('\n', at) - at - 7);
}

inline std::string TokenMessage(const std::string& token) { return "{\"token\":\"" + token + "\"}"; }

}  // namespace e2e
