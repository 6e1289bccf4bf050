#pragma once
// The words of the trace that are read back: the sources and the shapes of
// the messages from which quillmark-replay rebuilds what a terminal showed,
// and the sources that tools watching a running server look for. Writers
// and readers take them from here, so a renamed operation cannot quietly
// break a reader.

#include <string_view>

namespace quillmark::trace_words {

// Sources.
inline constexpr std::string_view kNewSession = "NewSession";        // a session starts (server)
inline constexpr std::string_view kRemoveSession = "RemoveSession";  // a session ends (server)
inline constexpr std::string_view kAccept = "mobjSocket_Accept";     // a host connects
inline constexpr std::string_view kReceive = "mobjSocket_Receive";   // bytes from a terminal or a host
inline constexpr std::string_view kCommit = "Commit";                // bytes sent to a terminal
inline constexpr std::string_view kSendResponse = "SendResponse";    // a reply sent to a host
inline constexpr std::string_view kGetSettings = "GetSettings";      // a session's settings line
inline constexpr std::string_view kTerminalCommand = "TerminalCommand";  // a host's command for a terminal, and its errors
inline constexpr std::string_view kReopenTrace = "ReopenTrace";      // the trace file opened again

// The channel of the session lines.
inline constexpr std::string_view kServerChannel = "Server";

// Message shapes. Bytes: "Length: N Data: [" LogData "]"; a terminal
// connection's receive block starts with "TerminalID N" on a line of its
// own; a host's packet is "Packet: " LogData.
inline constexpr std::string_view kLength = "Length: ";
inline constexpr std::string_view kData = " Data: [";
inline constexpr std::string_view kTerminalID = "TerminalID ";
inline constexpr std::string_view kPacket = "Packet: ";
inline constexpr std::string_view kAllocated = " has been allocated.";
inline constexpr std::string_view kConnectedFrom = " connected from ";
inline constexpr std::string_view kRemoving = "Removing session for TerminalID ";
inline constexpr std::string_view kKeptOffline = " is persistent: its session stays registered offline.";
inline constexpr std::string_view kLoadingKeymap = "Loading Keymap definition '";
inline constexpr std::string_view kRows = "Rows: ";
inline constexpr std::string_view kCols = " Cols: ";
inline constexpr std::string_view kInit = " Init: [";

}  // namespace quillmark::trace_words
