/*
 * Turns dotted IPv4 text into a number that can be compared and subtracted, and rewrites raw bytes
 * as printable text in a caret form and in a decimal escape form with its decoder. ReadDecimal
 * reads both address parts and escapes, so neither accepts a sign, a blank or empty text. The
 * caret form's byte work is all in PutFormatLogData.
 */
#include "common/modGlobal.h"

#include "common/Error.h"

namespace quillmark {

// On false, value may hold a partial result, so callers use it only after true.
static bool ReadDecimal(std::string_view text, double& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

static Error NotAnAddress(std::string_view address) {
  return Error::TypeMismatch("\"" + std::string(address) + "\" is not a dotted IPv4 address");
}

double IPAddressToNumber(std::string_view address) {
  double parts[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = address.find('.', start);
    // Only the fourth part may end without a dot; text that runs out sooner has too few parts.
    if (dot == std::string_view::npos && i < 3) throw NotAnAddress(address);
    std::string_view part = address.substr(start, dot == std::string_view::npos ? address.npos : dot - start);
    if (!ReadDecimal(part, parts[i])) throw NotAnAddress(address);
    start = dot == std::string_view::npos ? address.size() : dot + 1;
  }
  // Parts 0, 0, 1 and 2 give 256 + 2 = 258. A double holds the top value, 4294967295, exactly.
  return parts[0] * 16777216.0 + parts[1] * 65536.0 + parts[2] * 256.0 + parts[3];
}

void AppendFormatLogData(std::string& out, std::string_view data) {
  // At most three characters a byte: write in place, then cut to size.
  size_t at = out.size();
  out.resize(at + data.size() * 3);
  out.resize(static_cast<size_t>(PutFormatLogData(out.data() + at, data) - out.data()));
}

char* PutFormatLogData(char* p, std::string_view data) {
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : data) {
    // Byte 13 becomes ^M, as 64 + 13 is the code of M; byte 127 becomes %7F.
    unsigned char b = static_cast<unsigned char>(ch);
    if ((b >= 32 && b < 127) || b > 159) {  // the common case first
      *p++ = ch;
    } else if (b < 32) {
      *p++ = '^';
      *p++ = static_cast<char>(64 + b);
    } else {
      *p++ = '%';
      *p++ = hex[b >> 4];
      *p++ = hex[b & 15];
    }
  }
  return p;
}

std::string FormatLogData(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  AppendFormatLogData(out, data);
  return out;
}

std::string EncodeEscapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 32 && b <= 126) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Byte 7 gives %007: the fixed three digits let DecodeEscapes step four characters an
      // escape.
      out.push_back(static_cast<char>('0' + b / 100));
      out.push_back(static_cast<char>('0' + b / 10 % 10));
      out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return out;
}

std::string DecodeEscapes(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  size_t p = 0;
  while (p < escaped.size()) {
    if (escaped[p] != '%') {
      out.push_back(escaped[p]);
      p += 1;
    } else if (p + 1 < escaped.size() && escaped[p + 1] == '%') {
      out.push_back('%');
      p += 2;
    } else {
      double code;
      if (ReadDecimal(escaped.substr(p + 1, 3), code) && code <= 255)
        out.push_back(static_cast<char>(static_cast<unsigned char>(code)));
      p += 4;
    }
  }
  return out;
}

}  // namespace quillmark
