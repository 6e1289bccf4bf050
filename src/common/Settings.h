#pragma once
// The settings store of the application: one TOML file. Application values
// are top-level keys, a section is a table, a sub-section a table inside it.
// Text is single-byte inside the program; in the file byte b is U+00b.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark {

using SettingsValues = std::vector<std::pair<std::string, std::string>>;
struct SettingsSubSection {
  std::string name;
  SettingsValues values;
};

class SettingsStore {
 public:
  explicit SettingsStore(std::string path);
  ~SettingsStore();

  // QUILLMARK_SETTINGS, else $XDG_CONFIG_HOME/quillmark/settings.toml.
  static std::string DefaultPath();
  const std::string& Path() const { return path_; }

  // Reads the file again when its size or modification time has changed.
  // A missing file is an empty store. A file that is not TOML fails; the
  // store is then empty until the file is mended.
  void Refresh();
  // Changes whenever Refresh has read a different content (or none).
  uint64_t Generation() const { return generation_; }

  // A value as text (strings, integers and booleans alike); empty optional
  // when absent. Fails when the value cannot be read as single-byte text.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  std::optional<std::string> Value(std::string_view section, std::string_view sub,
                                   std::string_view key) const;
  // Whether the last Refresh found a file (and read it).
  bool Found() const { return doc_ != nullptr; }
  // Where a value stands in the file: its line and its text as written
  // there (the first line of it when it spans several).
  struct ValueSource {
    int line = 0;
    std::string text;
  };
  std::optional<ValueSource> Source(std::string_view section, std::string_view key) const;
  // The keys of a section ("" for the top level), tables included, with
  // their lines, in file order.
  std::vector<std::pair<std::string, int>> Keys(std::string_view section) const;
  // Names of the tables inside a section, in file order.
  std::vector<std::string> SubSections(std::string_view section) const;

  // Replaces every sub-section of `section` and writes the file atomically,
  // keeping every other setting (and, where it can, the file's own text).
  void ReplaceSubSections(std::string_view section, const std::vector<SettingsSubSection>& subs);

  // Deletes the file; false when there was none.
  bool RemoveFile();

 private:
  std::string path_;
  struct Document;
  std::unique_ptr<Document> doc_;
  bool known_ = false;
  long long mtime_ = 0, size_ = -1, inode_ = 0;
  uint64_t generation_ = 0;
};

// Readers of application values and of one section, as the settings rules
// use them.
class SettingsReader {
 public:
  explicit SettingsReader(const SettingsStore& store) : store_(store) {}
  std::string GetValue(std::string_view key, std::string_view defaultValue) const;

 private:
  const SettingsStore& store_;
};

class SettingsSection {
 public:
  SettingsSection(const SettingsStore& store, std::string name)
      : store_(store), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  std::string GetValue(std::string_view key, std::string_view defaultValue) const;

 private:
  const SettingsStore& store_;
  std::string name_;
};

// Latin-1 text of the program to UTF-8 of the file, and back (fails above U+00FF).
std::string Latin1ToUtf8(std::string_view text);
std::string Utf8ToLatin1(std::string_view text);

}  // namespace quillmark
