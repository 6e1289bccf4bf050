#pragma once
// `quillmark --check`: reads the settings as the server would and starts
// nothing; prints every problem with the words of the start-up's error
// lines, then a summary of what the server would run with.

#include <functional>
#include <iosfwd>

#include "config/Config.h"

namespace quillmark {

class SettingsStore;

// Checks the files that the settings name, as the listeners read them.
using FileCheck = std::function<void(const Config&, const ProblemSink&)>;

// Problems go to `err`, the summary to `out`. 0 when nothing would be left
// out or not opened (warnings allowed), 1 otherwise.
int CheckSettings(SettingsStore& store, std::ostream& out, std::ostream& err, const FileCheck& files = {});

}  // namespace quillmark
