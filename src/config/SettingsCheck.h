#pragma once
// `quillmark --check`: reads the settings as the server would and starts
// nothing; prints every problem with the words of the start-up's error
// lines, then a summary of what the server would run with.

#include <iosfwd>

namespace quillmark {

class SettingsStore;

// 0 when nothing would be left out or not opened (warnings allowed), 1 otherwise.
int CheckSettings(SettingsStore& store, std::ostream& out);

}  // namespace quillmark
