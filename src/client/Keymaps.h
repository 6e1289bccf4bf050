#pragma once
// Every keymap by name (letter case ignored), with its store in the
// settings: section "QuillmarkKeymaps", one table per keymap.

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/Keymap.h"
#include "common/KeyedTable.h"

namespace quillmark {

class SettingsStore;

class Keymaps {
 public:
  static constexpr std::string_view kSection = "QuillmarkKeymaps";

  explicit Keymaps(SettingsStore& store) : store_(store) {}

  int32_t Count() const { return static_cast<int32_t>(keymaps_.Count()); }
  // Fails, adding nothing, when the name is present in any letter case.
  std::shared_ptr<Keymap> Add(std::string_view ID);
  bool Exists(std::string_view ID) const { return keymaps_.Exists(ID); }
  // A session keeps the keymap it took alive after the collection is gone.
  std::shared_ptr<Keymap> Item(std::string_view ID);
  void Remove(std::string_view ID) { keymaps_.Remove(ID); }
  void Copy(std::string_view FromKeyMap, std::string_view ToKeymap);

  // Stored keymaps first, then each built-in table whose name is missing.
  void Load();
  // Replaces the stored keymaps with this collection; other settings stay.
  void Save();

  // Visits every keymap in order of addition.
  template <class Visit>
  void ForEach(Visit&& visit) {
    keymaps_.ForEach([&](const std::string&, std::shared_ptr<Keymap>& k) { visit(*k); });
  }

  // Value names in the store, in the order they are read and written,
  // with the key each one holds.
  struct StoredName {
    const char* name;
    int key;
  };
  static const StoredName* StoredNames();

 private:
  SettingsStore& store_;
  KeyedTable<std::shared_ptr<Keymap>> keymaps_{KeyCase::Insensitive};
};

}  // namespace quillmark
