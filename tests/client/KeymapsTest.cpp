// The keymap store: built-in tables, stored keymaps in any letter case,
// and saving that keeps every other setting.

#include "client/Keymaps.h"

#include <gtest/gtest.h>

#include "common/Settings.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

using testing::TempDir;

// The tests run Keymaps against a real settings file in a temporary directory. Store writes the
// text and opens it, a Keymaps is built on that store, and Load fills it with the stored keymaps
// and the built-in tables; without Load it starts empty, which some tests rely on. After Save a
// second SettingsStore opens the same path, so the comparison is with the file and not with
// memory.
std::vector<std::string> Names(Keymaps& keymaps) {
  std::vector<std::string> out;
  keymaps.ForEach([&](const Keymap& k) { out.push_back(k.ID()); });
  return out;
}

std::vector<std::string> Values(const Keymap& k) {
  std::vector<std::string> out;
  for (int key = 0; key < Keymap::kKeyCount; ++key) out.push_back(k.Value(key));
  return out;
}

// Loads a built-in table into a fresh keymap through a member pointer, which gives the expected
// values without listing them again.
std::vector<std::string> Table(void (Keymap::*load)()) {
  Keymap k;
  (k.*load)();
  return Values(k);
}

class KeymapsTest : public ::testing::Test {
 protected:
  // The returned reference ends at the next call, when the new store replaces the old one. A
  // Keymaps built on it should be gone by then, as in the loop of the next test.
  SettingsStore& Store(std::string_view text) {
    store = std::make_unique<SettingsStore>(dir.Write("settings.toml", text));
    return *store;
  }
  // Declared before store, so it is destroyed after it.
  TempDir dir;
  std::unique_ptr<SettingsStore> store;
};

TEST_F(KeymapsTest, EmptyStoreGivesTheTwoBuiltInTables) {
  // A file with other settings and an empty keymap table counts as having no keymaps, just like an
  // empty file.
  for (std::string text : {std::string(), std::string("TelnetPort = 2323\n[QuillmarkKeymaps]\n")}) {
    Keymaps keymaps(Store(text));
    keymaps.Load();
    EXPECT_EQ(Names(keymaps), (std::vector<std::string>{"VT220", "VT100"}));
    EXPECT_EQ(Values(*keymaps.Item("VT220")), Table(&Keymap::LoadVT220Table));
    EXPECT_EQ(Values(*keymaps.Item("VT100")), Table(&Keymap::LoadVT100Table));
  }
}

TEST_F(KeymapsTest, MissingFileIsAnEmptyStore) {
  SettingsStore missing(dir.File("absent.toml"));
  Keymaps keymaps(missing);
  keymaps.Load();
  EXPECT_EQ(keymaps.Count(), 2);
}

TEST_F(KeymapsTest, StoredKeymapReplacesTheBuiltInOneInAnyLetterCase) {
  Keymaps keymaps(Store(
      "[QuillmarkKeymaps.Hand]\nF1 = \"%027OP\"\n"
      "[QuillmarkKeymaps.vt220]\nUp = \"%027[A\"\n"
      "[QuillmarkKeymaps.VT100]\nEnter = \"%010\"\n"));
  keymaps.Load();
  // Stored names keep their spelling and file order, and no second VT220 or VT100 appears beside
  // them.
  EXPECT_EQ(Names(keymaps), (std::vector<std::string>{"Hand", "vt220", "VT100"}));
  EXPECT_TRUE(keymaps.Exists("VT220"));
  auto vt220 = keymaps.Item("VT220");
  EXPECT_EQ(vt220->ID(), "vt220");
  // A stored keymap replaces the built-in one whole. Keys it leaves out are empty and are not
  // filled in from the built-in table.
  std::vector<std::string> onlyUp(Keymap::kKeyCount);
  onlyUp[Keymap::Up] = "%027[A";
  EXPECT_EQ(Values(*vt220), onlyUp);
  EXPECT_EQ(keymaps.Item("vt100")->EnterKeyRaw(), "\n");
  EXPECT_EQ(keymaps.Item("VT100")->F1Key(), "");
}

TEST_F(KeymapsTest, NamesDifferingOnlyInCaseAreOneKey) {
  Keymaps keymaps(Store(""));
  keymaps.Add("Truck");
  EXPECT_THROW(keymaps.Add("TRUCK"), Error);
  EXPECT_THROW(keymaps.Item("Van"), Error);
  EXPECT_THROW(keymaps.Remove("Van"), Error);
  EXPECT_EQ(keymaps.Count(), 1);
  keymaps.Remove("truck");
  EXPECT_EQ(keymaps.Count(), 0);
  EXPECT_FALSE(keymaps.Exists("Truck"));
}

TEST_F(KeymapsTest, CopyMakesANewKeymapWithTheSameValues) {
  Keymaps keymaps(Store(""));
  keymaps.Load();
  // Copy adds the target before it reads the source, which decides what a failure leaves behind: a
  // taken target name stops it at once, a missing source only after the new keymap is in.
  keymaps.Copy("vt100", "Scanner");
  EXPECT_EQ(keymaps.Item("Scanner")->ID(), "Scanner");
  EXPECT_EQ(Values(*keymaps.Item("Scanner")), Table(&Keymap::LoadVT100Table));

  // To a name present: fails in the adding, nothing changes.
  keymaps.Item("Scanner")->F1Key("mine");
  EXPECT_THROW(keymaps.Copy("VT220", "SCANNER"), Error);
  EXPECT_EQ(keymaps.Item("Scanner")->F1Key(), "mine");
  EXPECT_EQ(keymaps.Count(), 3);

  // From an absent name: the new keymap stays, empty.
  EXPECT_THROW(keymaps.Copy("Nothing", "Empty"), Error);
  ASSERT_TRUE(keymaps.Exists("Empty"));
  EXPECT_EQ(Values(*keymaps.Item("Empty")), std::vector<std::string>(Keymap::kKeyCount));
}

TEST_F(KeymapsTest, KeymapOutlivesItsCollection) {
  std::shared_ptr<Keymap> kept;
  {
    Keymaps keymaps(Store(""));
    keymaps.Load();
    // Item hands out shared ownership, so the keymap stays usable after the collection is
    // destroyed.
    kept = keymaps.Item("VT220");
  }
  EXPECT_EQ(kept->UpKeyRaw(), "\x1b[A");
}

TEST_F(KeymapsTest, SaveThenLoadReproducesEveryValue) {
  Keymaps keymaps(Store(""));
  keymaps.Load();
  // The name holds a space and a byte that is not valid UTF-8 on its own, so table names have to
  // survive the file as well as values.
  auto odd = keymaps.Add("Od\xe9 Name");
  for (int key = 0; key < Keymap::kKeyCount; ++key) {
    std::string value = "%027[" + std::to_string(key) + "~";
    value += static_cast<char>(key);                 // control characters, NUL first
    value += "\x1b\x7f\x80\xff\"\\'%=#[]";           // and what the file must quote
    odd->Value(key, value);
  }
  // An emptied key must come back empty, not as the built-in table's %009.
  keymaps.Item("VT100")->TabKey("");
  keymaps.Save();

  SettingsStore again(store->Path());
  Keymaps loaded(again);
  loaded.Load();
  EXPECT_EQ(Names(loaded), Names(keymaps));
  keymaps.ForEach([&](const Keymap& k) {
    EXPECT_EQ(Values(*loaded.Item(k.ID())), Values(k)) << k.ID();
  });
}

TEST_F(KeymapsTest, SaveReplacesOnlyTheKeymapTables) {
  Keymaps keymaps(Store(
      "# terminal server\n"
      "TelnetPort = 2323\n"
      "Password = \"#\"\n"
      "[QuillmarkKeymaps.Old]\nF1 = \"x\"\n"
      "[Connection]\nRestartTerminalMsg = \"Restart\"\n"));
  keymaps.Load();
  keymaps.Remove("Old");
  keymaps.Add("New")->DownKey("%027[B");
  keymaps.Save();

  SettingsStore again(store->Path());
  again.Refresh();
  EXPECT_EQ(again.Value("", "TelnetPort"), "2323");
  EXPECT_EQ(again.Value("", "Password"), "#");
  EXPECT_EQ(again.Value("Connection", "RestartTerminalMsg"), "Restart");
  // Load had put the two built-in tables beside Old, so Save writes them out too.
  EXPECT_EQ(again.SubSections("QuillmarkKeymaps"), (std::vector<std::string>{"VT220", "VT100", "New"}));
  EXPECT_EQ(again.Value("QuillmarkKeymaps", "New", "Down"), "%027[B");
  EXPECT_EQ(again.Value("QuillmarkKeymaps", "VT100", "F8"), "%027Oi");
  // F13 is undefined in the VT100 table, and an undefined key reads back as an empty string.
  EXPECT_EQ(again.Value("QuillmarkKeymaps", "VT100", "F13"), "");
  // A comment is not a setting, so only the raw file text can show that it was kept.
  EXPECT_NE(TempDir::Read(store->Path()).find("# terminal server"), std::string::npos);
}

TEST_F(KeymapsTest, DuplicateStoredNameStopsTheLoad) {
  // Gun and GUN are separate tables in the file but one name to Keymaps. The load fails on the
  // second, before the missing built-in tables are added.
  Keymaps keymaps(Store("[QuillmarkKeymaps.Gun]\nUp = \"a\"\n[QuillmarkKeymaps.GUN]\nUp = \"b\"\n"));
  EXPECT_THROW(keymaps.Load(), Error);
  EXPECT_FALSE(keymaps.Exists("VT100"));
}

}  // namespace
}  // namespace quillmark
