/*
 * Sends HTTP requests to the console over a raw connection and splits the replies into status,
 * headers and body. Metrics builds on such a reply and turns its text into numbers by name.
 * ScreenDifferences compares a screen in JSON with a terminal emulator's screen and describes
 * where they disagree.
 */
#include "e2e/ConsoleClient.h"

#include <sstream>

namespace e2e {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Returns a default HttpAnswer when the reply is too short for a status or its headers never end.
// Header names are stored in lower case, so look them up that way.
HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer answer;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == raw.npos) return answer;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the version and a space.
  answer.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    // getline splits at the line feed only, so the carriage return is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == line.npos) continue;
    answer.headers[Lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

namespace {

// The screen's text is UTF-8; the terminal's is single-byte.
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && i + 1 < utf8.size()) {
      // Characters U+0080 to U+00FF take two bytes in UTF-8: C3 A9 gives (3 << 6) | 0x29 = E9. The
      // increment consumes the second byte.
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

HttpAnswer ConsoleClient::Request(const std::string& method, const std::string& target, const std::string& headers,
                                  const std::string& body, const std::string& host) {
  Connection c(port_, from_);
  if (!c.Open()) return {};
  // Each line in headers must end with its own CRLF, as the blank line that closes the head
  // follows directly.
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? OwnHost() : host) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
  // Connection: close lets the end of the connection mark the end of the reply. After five
  // seconds, whatever has arrived is parsed.
  c.ClosedWithin(5000ms);
  return ParseAnswer(c.Received());
}

std::map<std::string, double> ConsoleClient::Metrics() {
  std::map<std::string, double> metrics;
  std::istringstream text(Get("/metrics").body);
  std::string line;
  while (std::getline(text, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps label values with spaces inside the key: name{a="x y"} 3
    // gives name{a="x y"} and 3.
    const size_t space = line.rfind(' ');
    metrics[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return metrics;
}

// An empty result means the screens match.
std::string ScreenDifferences(const boost::json::value& screen, const quillmark::testing::VTermScreen& terminal) {
  std::ostringstream out;
  const auto& o = screen.as_object();
  // Sizes are settled first because the loops below index the JSON rows by the terminal's
  // dimensions.
  if (o.at("rows").as_int64() != terminal.Rows() || o.at("cols").as_int64() != terminal.Cols())
    return "size differs";
  const auto& lines = o.at("lines").as_array();
  const auto& attrs = o.at("attrs").as_array();
  // Terminal rows and columns count from 1, the JSON arrays and strings from 0.
  for (int r = 1; r <= terminal.Rows(); ++r) {
    const std::string line = Latin1(std::string(lines[r - 1].as_string()));
    const std::string video(attrs[r - 1].as_string());
    if (line != terminal.RowText(r))
      out << "row " << r << ": console |" << line << "| terminal |" << terminal.RowText(r) << "|\n";
    for (int c = 1; c <= terminal.Cols(); ++c) {
      // One hex digit per cell: 1 is bold, 4 blink, 8 reverse, so 9 means bold and reverse. Bit 2
      // is not compared.
      const int v = std::stoi(video.substr(c - 1, 1), nullptr, 16);
      if (((v & 1) != 0) != terminal.Bold(r, c) || ((v & 4) != 0) != terminal.Blink(r, c) ||
          ((v & 8) != 0) != terminal.Reverse(r, c)) {
        out << "video of " << r << "," << c << " differs\n";
        // Leaves only the column loop, so each row reports at most its first video difference.
        break;
      }
    }
  }
  const auto& cursor = o.at("cursor").as_object();
  if (cursor.at("row").as_int64() != terminal.CursorRow() || cursor.at("col").as_int64() != terminal.CursorCol())
    out << "cursor: console " << cursor.at("row").as_int64() << "," << cursor.at("col").as_int64() << " terminal "
        << terminal.CursorRow() << "," << terminal.CursorCol() << "\n";
  return out.str();
}

}  // namespace e2e
