/*
 * Keeps the named keymaps and moves them between memory and the settings store. Load adds a keymap
 * for each stored subsection and then supplies the built-in tables whose names are absent; Save
 * hands the whole collection back. Both go through kStoredNames, so a key missing there would be
 * neither read nor written. Values travel in their escaped form, and Keymap decodes them as they
 * are set.
 */
#include "client/Keymaps.h"

#include <string>
#include <vector>

#include "common/Settings.h"

namespace quillmark {

namespace {

// Each row carries its own index, so the order need not follow Keymap::Key; it decides the order
// in which Save lists the values.
constexpr Keymaps::StoredName kStoredNames[Keymap::kKeyCount] = {
    {"F1", Keymap::F1 + 0},   {"F2", Keymap::F1 + 1},   {"F3", Keymap::F1 + 2},
    {"F4", Keymap::F1 + 3},   {"F5", Keymap::F1 + 4},   {"F6", Keymap::F1 + 5},
    {"F7", Keymap::F1 + 6},   {"F8", Keymap::F1 + 7},   {"F9", Keymap::F1 + 8},
    {"F10", Keymap::F1 + 9},  {"F11", Keymap::F1 + 10}, {"F12", Keymap::F1 + 11},
    {"F13", Keymap::F1 + 12}, {"F14", Keymap::F1 + 13}, {"F15", Keymap::F1 + 14},
    {"F16", Keymap::F1 + 15}, {"F17", Keymap::F1 + 16}, {"F18", Keymap::F1 + 17},
    {"F19", Keymap::F1 + 18}, {"F20", Keymap::F1 + 19}, {"F21", Keymap::F1 + 20},
    {"F22", Keymap::F1 + 21}, {"F23", Keymap::F1 + 22}, {"F24", Keymap::F1 + 23},
    {"F25", Keymap::F1 + 24}, {"F26", Keymap::F1 + 25}, {"F27", Keymap::F1 + 26},
    {"F28", Keymap::F1 + 27}, {"F29", Keymap::F1 + 28}, {"F30", Keymap::F1 + 29},
    {"Enter", Keymap::Enter}, {"Delete", Keymap::Delete}, {"Tab", Keymap::Tab},
    {"Up", Keymap::Up},       {"Down", Keymap::Down},     {"Left", Keymap::Left},
    {"Right", Keymap::Right},
};

}  // namespace

const Keymaps::StoredName* Keymaps::StoredNames() { return kStoredNames; }

std::shared_ptr<Keymap> Keymaps::Add(std::string_view ID) {
  // Checked first, so a duplicate throws before anything changes.
  if (keymaps_.Exists(ID)) throw Error::DuplicateKey("a keymap named \"" + std::string(ID) + "\" exists already");
  auto keymap = std::make_shared<Keymap>();
  keymap->ID(std::string(ID));
  keymaps_.Add(ID, keymap);
  return keymap;
}

std::shared_ptr<Keymap> Keymaps::Item(std::string_view ID) {
  if (std::shared_ptr<Keymap>* keymap = keymaps_.Find(ID)) return *keymap;
  throw Error::AbsentKey("no keymap named \"" + std::string(ID) + "\"");
}

void Keymaps::Copy(std::string_view FromKeyMap, std::string_view ToKeymap) {
  auto to = Add(ToKeymap);
  auto from = Item(FromKeyMap);
  // Copies the escaped form; setting it also renews the target's decoded form.
  for (int key = 0; key < Keymap::kKeyCount; ++key) to->Value(key, from->Value(key));
}

void Keymaps::Load() {
  store_.Refresh();
  for (const std::string& sub : store_.SubSections(kSection)) {
    // Add throws on a name already held, so Load needs a collection without the stored names.
    auto keymap = Add(sub);
    // A key with no stored value becomes empty, even in a stored VT220 or VT100.
    for (const StoredName& n : kStoredNames)
      keymap->Value(n.key, store_.Value(kSection, sub, n.name).value_or(""));
  }
  // Comes after the stored keymaps, so that a stored one of the same name wins over the built-in
  // table.
  if (!Exists("VT220")) Add("VT220")->LoadVT220Table();
  if (!Exists("VT100")) Add("VT100")->LoadVT100Table();
}

void Keymaps::Save() {
  std::vector<SettingsSubSection> subs;
  // Built-in tables are written too, not just keymaps that came from the store.
  ForEach([&](const Keymap& keymap) {
    SettingsSubSection sub{keymap.ID(), {}};
    for (const StoredName& n : kStoredNames) sub.values.emplace_back(n.name, keymap.Value(n.key));
    subs.push_back(std::move(sub));
  });
  store_.ReplaceSubSections(kSection, subs);
}

}  // namespace quillmark
