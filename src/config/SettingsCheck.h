#pragma once
// `quillmark --check`: reads the settings as the server would and starts
// nothing; prints every problem with the words of the start-up's error
// lines, then a summary of what the server would run with.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <vector>

#include "config/Config.h"

namespace quillmark {

class SettingsStore;

// Checks the files that the settings name, as the listeners read them.
using FileCheck = std::function<void(const Config&, const ProblemSink&)>;

// The settings as the check reads them: every problem, in the order it
// tells them, and the settings the server would run with. A reload reads
// them so too.
struct CheckedSettings {
  std::vector<SettingsProblem> problems;
  Config config;
  bool readable = true;  // the file could be read (or there is none)
  size_t Errors() const;
};
CheckedSettings ReadCheckedSettings(SettingsStore& store, const FileCheck& files = {});

// Problems go to `err`, the summary to `out`. 0 when nothing would be left
// out or not opened (warnings allowed), 1 otherwise.
int CheckSettings(SettingsStore& store, std::ostream& out, std::ostream& err, const FileCheck& files = {});

}  // namespace quillmark
