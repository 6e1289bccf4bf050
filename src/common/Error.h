#pragma once
// The one error type of the system: a number and a description.

#include <stdexcept>
#include <string>
#include <utility>

namespace quillmark {

// One number per kind of failure.
enum class ErrorNumber : int {
  InvalidArgument = 5,
  Overflow = 6,
  AbsentKey = 9,
  TypeMismatch = 13,
  AbsentObject = 91,
  DuplicateKey = 457,
  Settings = 1001,
  Socket = 1002,
  Unexpected = 1003,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorNumber number, const std::string& description)
      : std::runtime_error(description), number_(static_cast<int>(number)) {}
  Error(int number, const std::string& description)
      : std::runtime_error(description), number_(number) {}

  int Number() const { return number_; }
  std::string Description() const { return what(); }

  static Error AbsentKey() { return {ErrorNumber::AbsentKey, "Subscript out of range"}; }
  static Error DuplicateKey() {
    return {ErrorNumber::DuplicateKey,
            "This key is already associated with an element of this collection"};
  }
  static Error TypeMismatch() { return {ErrorNumber::TypeMismatch, "Type mismatch"}; }
  static Error Overflow() { return {ErrorNumber::Overflow, "Overflow"}; }
  static Error InvalidArgument() {
    return {ErrorNumber::InvalidArgument, "Invalid procedure call or argument"};
  }
  static Error AbsentObject() {
    return {ErrorNumber::AbsentObject, "Object variable or With block variable not set"};
  }

  // The same kinds, described by what failed and which: the number stays,
  // the text names the key, the value or the object.
  static Error AbsentKey(std::string detail) { return {ErrorNumber::AbsentKey, std::move(detail)}; }
  static Error DuplicateKey(std::string detail) { return {ErrorNumber::DuplicateKey, std::move(detail)}; }
  static Error TypeMismatch(std::string detail) { return {ErrorNumber::TypeMismatch, std::move(detail)}; }
  static Error Overflow(std::string detail) { return {ErrorNumber::Overflow, std::move(detail)}; }
  static Error InvalidArgument(std::string detail) {
    return {ErrorNumber::InvalidArgument, std::move(detail)};
  }
  static Error AbsentObject(std::string detail) { return {ErrorNumber::AbsentObject, std::move(detail)}; }

 private:
  int number_;
};

}  // namespace quillmark
