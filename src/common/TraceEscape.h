#pragma once
// The escapes that keep every trace entry one line of printable ASCII: CR,
// LF and TAB as \r \n \t, a backslash as \\, every other byte below 0x20,
// 0x7F and every byte from 0x80 as \x and two upper-case hex digits. The
// form is reversible. Run on the writer's thread as lines are formatted.

#include <string>
#include <string_view>

namespace quillmark {

// Appends `bytes` escaped.
void AppendTraceEscaped(std::string& out, std::string_view bytes);
// Appends FormatLogData(data) escaped, in one pass.
void AppendLogDataEscaped(std::string& out, std::string_view data);
// Appends EncodeEscapes(text) escaped, in one pass.
void AppendEncodedEscaped(std::string& out, std::string_view text);

// Undoes the escapes of one field. Bytes that stand unescaped (traces
// written before every byte was escaped) are kept as they are, and a
// backslash that starts no escape stands for itself.
void AppendTraceUnescaped(std::string& out, std::string_view field);
std::string TraceUnescaped(std::string_view field);

}  // namespace quillmark
