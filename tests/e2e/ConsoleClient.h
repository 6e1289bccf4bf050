#pragma once
// The operator's console as a test reaches it: plain HTTP requests on a
// fresh connection each, and the answers' JSON read back.

#include <boost/json.hpp>
#include <map>
#include <string>

#include "e2e/Harness.h"

namespace e2e {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  boost::json::value Json() const { return boost::json::parse(body); }
};

class ConsoleClient {
 public:
  // Requests come from `from`, one of 127.0.0.0/8.
  explicit ConsoleClient(int port, std::string from = "127.0.0.1") : port_(port), from_(std::move(from)) {}
  int Port() const { return port_; }
  std::string OwnHost() const { return "127.0.0.1:" + std::to_string(port_); }

  // `headers` are whole lines ("Name: value\r\n"); the Host header is the
  // console's own unless `host` is given.
  HttpAnswer Request(const std::string& method, const std::string& target, const std::string& headers = "",
                     const std::string& body = "", const std::string& host = "");
  HttpAnswer Get(const std::string& target, const std::string& headers = "") {
    return Request("GET", target, headers);
  }
  // As the console's page posts: with the console's mark.
  HttpAnswer Post(const std::string& target, const std::string& body = "") {
    return Request("POST", target, "X-Quillmark-Console: 1\r\n", body);
  }

  // The metrics as name-with-labels to value.
  std::map<std::string, double> Metrics();

 private:
  int port_;
  std::string from_;
};

// An answer's parts from the bytes of one whole answer.
HttpAnswer ParseAnswer(const std::string& raw);

// Empty when the console's screen of a terminal is what the terminal shows
// (characters, bold, blink, reverse, cursor); otherwise what differs.
std::string ScreenDifferences(const boost::json::value& screen, const quillmark::testing::VTermScreen& terminal);

}  // namespace e2e
