#pragma once
// The error trap: runs an operation, and on failure captures the error and
// reports it under the operation's name; passes it on to the caller or not.

#include <new>
#include <string_view>
#include <type_traits>

#include "common/Trace.h"

namespace quillmark {

enum class Pass { Off, On };
// Own: report under the error's own number; k100: under the fixed code 100.
enum class Code { Own, k100 };

inline Error AsError(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  if (dynamic_cast<const std::bad_alloc*>(&e)) return Error(7, "Out of memory");
  return Error(ErrorNumber::Unexpected, e.what());
}

template <class Body>
auto Trap(ErrorObject& error, std::string_view source, Code code, Pass pass, Body&& body)
    -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (const std::exception& e) {
    error.Capture(AsError(e));
  }
  error.Report(pass == Pass::On, 1, code == Code::k100 ? 100 : error.CapturedNumber(),
               source);
  if constexpr (!std::is_void_v<Result>) return Result{};
}

// Runs a step whose failure is ignored (shutdown steps, "every failure ignored").
template <class Body>
void Ignore(Body&& body) {
  try {
    body();
  } catch (const std::exception&) {
  }
}

}  // namespace quillmark
