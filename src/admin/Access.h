#pragma once
// Who may use the console: requests for the console's own address only, the
// token when one is set, and for a request that changes something a mark
// that a page of another site cannot put on it.

#include <string>
#include <string_view>

namespace quillmark {

class Access {
 public:
  // `address`:`port` is where the console listens; `token` may be empty.
  Access(std::string address, int port, std::string token);

  enum class Verdict { Allowed, WrongHost, NoToken, CrossSite };

  struct Request {
    std::string_view local;          // the address the request came in on
    std::string_view host;           // the Host header
    std::string_view authorization;  // the Authorization header
    std::string_view cookie;         // the Cookie header
    std::string_view target;         // path and query
    std::string_view origin;         // the Origin header
    std::string_view marker;         // the X-Quillmark-Console header
    bool changesState = false;
  };
  Verdict Check(const Request& request) const;

  // True when the target carries the right token: the answer then sets the
  // cookie, so the token need not stay in the address.
  bool TokenInTarget(std::string_view target) const;
  std::string Cookie() const;

  static constexpr std::string_view kCookieName = "quillmark_token";
  static constexpr std::string_view kMarkerHeader = "X-Quillmark-Console";

 private:
  bool BearerMatches(std::string_view authorization) const;
  bool CookieMatches(std::string_view cookie) const;

  // What the Host header must say for a request that came in on `local`.
  bool OwnName(std::string_view host, std::string_view local) const;
  bool OwnOrigin(std::string_view origin, std::string_view local) const;

  std::string ownHost_;
  std::string port_;
  std::string token_;
};

// Compares in time that depends only on the length of `expected`.
bool SameSecret(std::string_view given, std::string_view expected);
// The value of query parameter `name`, percent-decoded; empty when absent.
std::string QueryValue(std::string_view target, std::string_view name);

}  // namespace quillmark
