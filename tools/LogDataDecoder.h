#pragma once
// Turns raw socket data written in the trace's caret form back into bytes.
// The form is not one to one: control bytes are written "^" plus a letter
// and the bytes 127 to 159 "%" plus two hex digits, while "^" and "%" in
// the data are written unchanged. The length the trace line states says how
// many of the look-alikes are escapes; which ones, where the length alone
// cannot tell, is decided by what the server sends (escape sequences, bell,
// line ends) and reported as uncertain.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::tools {

class LogDataDecoder {
 public:
  struct Result {
    std::string bytes;
    // The length could not decide between readings: `bytes` is the likeliest.
    bool uncertain = false;
    // No reading has the stated length: `bytes` reads every look-alike as an
    // escape.
    bool inconsistent = false;
  };

  // `shown` is the text between the brackets, with the trace line's own
  // backslash escapes already undone.
  Result Decode(std::string_view shown, size_t length);

 private:
  struct Candidate {
    size_t at;       // position of "^" or "%" in the shown text
    int saving;      // shown characters saved when read as an escape
    char byte;       // the byte it stands for as an escape
    bool likely;     // a byte the server sends as a matter of course
    bool literal;    // read as the characters shown
  };
  void FindCandidates(std::string_view shown);
  void ChooseLiterals(size_t giveBack, Result& result);
  void MarkLiterals(bool likely, size_t share, size_t twos);
  void Build(std::string_view shown, Result& result) const;

  std::vector<Candidate> candidates_;
  bool twoCuts_ = false;  // a run of carets that can be cut two ways
};

}  // namespace quillmark::tools
