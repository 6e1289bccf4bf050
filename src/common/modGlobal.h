#pragma once
// Text and address helpers shared by the whole system.

#include <string>
#include <string_view>

namespace quillmark {

// Dotted IPv4 text as a number; fails for fewer than four parts or a part
// that is not a decimal number. Parts after the fourth are ignored.
double IPAddressToNumber(std::string_view address);

// Raw data made readable for a trace line: caret notation for 0..31,
// "%7F".."%9F" for 127..159, everything else unchanged.
std::string FormatLogData(std::string_view data);
void AppendFormatLogData(std::string& out, std::string_view data);
// The same at `at`, which has room for three characters a byte; returns
// the end.
char* PutFormatLogData(char* at, std::string_view data);

// Characters outside 32..126 as "%" and three decimal digits.
std::string EncodeEscapes(std::string_view raw);
// The reverse; "%%" is one "%", a malformed escape yields nothing.
std::string DecodeEscapes(std::string_view escaped);

}  // namespace quillmark
