#pragma once
// `quillmark --enroll ID [--name NAME]` (or N-M): makes a device token,
// adds its SHA-256 to the WebDevices file and prints the address that
// enrols the device, as text and as a QR code drawn with text characters.

#include <ostream>
#include <string>
#include <vector>

namespace quillmark {

class SettingsStore;

// `arguments` are those after --enroll. Exit status: 0, 1 on an error, 2 on
// a usage error.
int RunEnrollCommand(const std::vector<std::string>& arguments, SettingsStore& settings, std::ostream& out,
                     std::ostream& err);

// `text` as a QR code: two rows of modules a line, light modules drawn as
// blocks, with the quiet zone around it. Empty when it cannot be encoded.
std::string QrText(const std::string& text);

// A new device token: 192 random bits, in URL-safe base64.
std::string NewDeviceToken();

}  // namespace quillmark
