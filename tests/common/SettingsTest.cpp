/*
 * Exercises a settings store that reads a TOML file into text values and rewrites groups of
 * subsections in it. Refresh loads the file, and reads then answer from memory, directly or
 * through a reader or section that supplies defaults. Text is UTF-8 or escapes in the file and one
 * Latin-1 byte per character inside. Replacing subsections changes both the store and the file and
 * must leave the operator's other settings alone. Tests often open a second store on the same path
 * to check what really reached the disk.
 */
#include "common/Settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Error.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

using quillmark::testing::ScopedEnv;
using quillmark::testing::TempDir;

// The byte at position b has the value b, NUL included, so a lost or altered byte shows up by its
// position.
std::string AllBytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

// Gives a test its own temporary directory with one settings path in it. The stores made through
// Open share that path, so a later Write changes the file under the earlier ones.
class Settings : public ::testing::Test {
 protected:
  std::string Write(std::string_view text) { return dir_.Write("settings.toml", text); }
  // A store over the fixture's file holding `text`, refreshed.
  SettingsStore& Open(std::string_view text) {
    // Held by pointer so that the reference returned stays valid when a later Open makes the
    // vector grow.
    stores_.push_back(std::make_unique<SettingsStore>(Write(text)));
    stores_.back()->Refresh();
    return *stores_.back();
  }
  // The directory iterator promises no order. The tests compare against a single name, where that
  // does not matter.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      names.push_back(e.path().filename().string());
    return names;
  }
  TempDir dir_;
  // Initialized from dir_, which must therefore be declared above it.
  std::string path_ = dir_.File("settings.toml");
  std::vector<std::unique_ptr<SettingsStore>> stores_;
};

TEST_F(Settings, ValuesOfEveryKindReadAsText) {
  SettingsStore& store = Open(R"(
TelnetPort = 2323
BasePort = "7001"
Negative = -12
UpperCase = true
TcpNoDelayEnabled = false
Password = "#"
Empty = ""
[Connection]
RestartTerminalMsg = "RF\u00FD0"
)");
  // Whatever the TOML type, a value is read as text: integers in decimal, booleans as "True" and
  // "False" with a capital.
  struct Case {
    const char *section, *key, *text;
  } cases[] = {
      {"", "TelnetPort", "2323"},    {"", "BasePort", "7001"},
      {"", "Negative", "-12"},       {"", "UpperCase", "True"},
      {"", "TcpNoDelayEnabled", "False"}, {"", "Password", "#"},
      {"", "Empty", ""},             {"Connection", "RestartTerminalMsg", "RF\xFD" "0"},
  };
  for (const auto& c : cases) {
    auto v = store.Value(c.section, c.key);
    ASSERT_TRUE(v.has_value()) << c.key;
    EXPECT_EQ(*v, c.text) << c.key;
  }
  // An absent key gives no value, which differs from a stored empty text. Lookups do not fall back
  // from a section to the top level or the other way.
  EXPECT_FALSE(store.Value("", "Missing"));
  EXPECT_FALSE(store.Value("", "RestartTerminalMsg")) << "a section's key is not an application key";
  EXPECT_FALSE(store.Value("Connection", "TelnetPort"));
  EXPECT_FALSE(store.Value("NoSuchSection", "TelnetPort"));

  SettingsReader reader(store);
  EXPECT_EQ(reader.GetValue("TelnetPort", "23"), "2323");
  EXPECT_EQ(reader.GetValue("Missing", "dflt"), "dflt");
  EXPECT_EQ(reader.GetValue("Empty", "dflt"), "") << "a stored empty text is a value";
  SettingsSection section(store, "Connection");
  EXPECT_EQ(section.Name(), "Connection");
  EXPECT_EQ(section.GetValue("RestartTerminalMsg", "x"), "RF\xFD" "0");
  EXPECT_EQ(section.GetValue("Other", "x"), "x");
}

TEST_F(Settings, Latin1EscapesInTheFile) {
  SettingsStore& store = Open(R"(
Esc = "\u001B[A"
High = "\u00FD\u00FF\u0080"
Literal = "ý"
Nul = "a\u0000b"
Del = "\u007F"
[QuillmarkKeymaps.VT220]
Up = "\u001BOA"
)");
  EXPECT_EQ(store.Value("", "Esc"), "\x1b[A");
  EXPECT_EQ(store.Value("", "High"), "\xFD\xFF\x80");
  EXPECT_EQ(store.Value("", "Literal"), "\xFD") << "UTF-8 text in the file is Latin-1 inside";
  // The length is given because the constructor would otherwise stop at the NUL and compare with
  // "a".
  EXPECT_EQ(store.Value("", "Nul"), std::string("a\0b", 3));
  EXPECT_EQ(store.Value("", "Del"), "\x7F");
  // With three arguments the lookup goes section, subsection, key.
  EXPECT_EQ(store.Value("QuillmarkKeymaps", "VT220", "Up"), "\x1bOA");
}

// U+0100 is the first code point that does not fit one Latin-1 byte. The conversion fails when the
// value is read, not in Refresh, so one bad value does not cost the others.
TEST_F(Settings, CodePointAboveFFFailsOnlyThatValue) {
  SettingsStore& store = Open(R"(
Good = "ok"
Wide = "\u0100"
Euro = "€"
Emoji = "a😀"
)");
  for (const char* key : {"Wide", "Euro", "Emoji"}) {
    EXPECT_THROW(store.Value("", key), Error) << key;
    SettingsReader reader(store);
    // A default stands in for an absent key. Giving it here would hide a setting that is present
    // but cannot be read.
    EXPECT_THROW(reader.GetValue(key, "dflt"), Error) << "a failing read is not the default";
  }
  EXPECT_EQ(store.Value("", "Good"), "ok");
}

TEST_F(Settings, MissingFileIsAnEmptyStore) {
  SettingsStore store(path_);
  // A missing file counts as one without settings, not as a failure.
  EXPECT_NO_THROW(store.Refresh());
  EXPECT_FALSE(store.Value("", "TelnetPort"));
  EXPECT_TRUE(store.SubSections("QuillmarkKeymaps").empty());
  EXPECT_EQ(SettingsReader(store).GetValue("TelnetPort", "23"), "23");
  // The file appears later.
  Write("TelnetPort = 1");
  store.Refresh();
  EXPECT_EQ(store.Value("", "TelnetPort"), "1");
  // And goes away again.
  std::filesystem::remove(path_);
  // Refresh has to notice that the file is gone and drop the value 1 it had read before.
  store.Refresh();
  EXPECT_FALSE(store.Value("", "TelnetPort"));
}

TEST_F(Settings, FileThatIsNotTomlFailsAndLeavesTheStoreEmpty) {
  SettingsStore& store = Open("TelnetPort = 1\n");
  // The store must hold a value first, or the check that old contents are dropped would prove
  // nothing.
  ASSERT_EQ(store.Value("", "TelnetPort"), "1");
  Write("TelnetPort = = 2\n[broken\n");
  try {
    store.Refresh();
    FAIL() << "Refresh accepted a file that is not TOML";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), static_cast<int>(ErrorNumber::Settings));
    // The message has to name the file so that the operator knows which one to repair.
    EXPECT_NE(e.Description().find(path_), std::string::npos) << e.Description();
  }
  EXPECT_FALSE(store.Value("", "TelnetPort")) << "the old contents must not linger";
  // Every later read of the unchanged broken file fails as well: a caller
  // that refreshes again must not silently get an empty store.
  EXPECT_THROW(store.Refresh(), Error);
  EXPECT_FALSE(store.Value("", "TelnetPort"));
  Write("TelnetPort = 3\n");
  store.Refresh();
  EXPECT_EQ(store.Value("", "TelnetPort"), "3");
}

TEST_F(Settings, RefreshReadsAgainOnlyWhenSizeOrTimeChanged) {
  // Refresh compares the file's size and modification time to decide whether to parse again. The
  // test sets both by hand, so it does not depend on the clock or on how finely the file system
  // keeps time.
  SettingsStore& store = Open("TelnetPort = 1111\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Sets the access time and the modification time to the same moment.
  auto setTime = [&](timespec when) {
    timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  };
  // Same size, same time: the parsed file is kept.
  Write("TelnetPort = 2222\n");
  // Both texts are 18 bytes long, so with the old time restored nothing Refresh looks at has
  // changed and 1111 stays.
  setTime(st.st_mtim);
  store.Refresh();
  EXPECT_EQ(store.Value("", "TelnetPort"), "1111");
  // Same size, new time.
  timespec later = st.st_mtim;
  later.tv_sec += 5;
  setTime(later);
  store.Refresh();
  EXPECT_EQ(store.Value("", "TelnetPort"), "2222");
  // New size, same time.
  Write("TelnetPort = 33333\n");
  // Pins the time again after the write. The extra digit makes the file one byte longer, and that
  // alone must cause a new read.
  setTime(later);
  store.Refresh();
  EXPECT_EQ(store.Value("", "TelnetPort"), "33333");
}

TEST_F(Settings, SubSectionsInFileOrder) {
  // The subsections are interrupted by another section, one name needs quotes, alpha is empty, and
  // QuillmarkKeymapsOld merely begins with the name asked for.
  SettingsStore& store = Open(R"(
[QuillmarkKeymaps.zeta]
A = "1"
[Connection]
X = "1"
[QuillmarkKeymaps.VT220]
A = "2"
[QuillmarkKeymaps."My Map"]
A = "3"
[QuillmarkKeymaps.alpha]
[QuillmarkKeymapsOld.other]
)");
  EXPECT_EQ(store.SubSections("QuillmarkKeymaps"),
            (std::vector<std::string>{"zeta", "VT220", "My Map", "alpha"}));
  EXPECT_EQ(store.Value("QuillmarkKeymaps", "My Map", "A"), "3");
  // Connection holds a plain value and no table, so it has no subsections.
  EXPECT_TRUE(store.SubSections("Connection").empty());
  EXPECT_TRUE(store.SubSections("Nothing").empty());
}

// The two keymaps to be replaced lie on either side of [Connection], so they cannot be cut as one
// block. QuillmarkKeymapsBackup shares the beginning of the name and has to survive.
const char* const kFullFile = R"(# Quillmark settings
TelnetPort = 2323   # non-privileged
BasePort = 7001
Map1 = "127.0.0.1,127.0.0.255,1,255,False,24,80,VT220"

# the old keymaps
[QuillmarkKeymaps.Old]
Up = "x"

[Connection]
# the message for a host
RestartTerminalMsg = "RF\u00FD0"

[QuillmarkKeymaps.Older]
Up = "y"

[QuillmarkKeymapsBackup.Keep]
Up = "z"
)";

TEST_F(Settings, ReplaceSubSectionsKeepsEverythingElse) {
  SettingsStore& store = Open(kFullFile);
  // The list is the complete new set: Old and Older are not in it and must disappear. "Weird"
  // holds a quote and a backslash, which need escaping in TOML.
  store.ReplaceSubSections("QuillmarkKeymaps",
                           {{"VT220", {{"Up", "\x1b[A"}, {"Down", "\x1b[B"}}},
                            {"Custom", {{"PF1", "\x1bOP"}, {"Weird", "a\"b\\c"}}}});
  // The same store shows the new state without a Refresh.
  EXPECT_EQ(store.SubSections("QuillmarkKeymaps"), (std::vector<std::string>{"VT220", "Custom"}));
  EXPECT_EQ(store.Value("QuillmarkKeymaps", "VT220", "Up"), "\x1b[A");
  EXPECT_EQ(store.Value("QuillmarkKeymaps", "Custom", "Weird"), "a\"b\\c");
  EXPECT_FALSE(store.Value("QuillmarkKeymaps", "Old", "Up"));
  EXPECT_FALSE(store.Value("QuillmarkKeymaps", "Older", "Up"));

  // A fresh store reads the same from the file.
  SettingsStore again(path_);
  again.Refresh();
  EXPECT_EQ(again.Value("", "TelnetPort"), "2323");
  EXPECT_EQ(again.Value("", "BasePort"), "7001");
  EXPECT_EQ(again.Value("", "Map1"), "127.0.0.1,127.0.0.255,1,255,False,24,80,VT220");
  EXPECT_EQ(again.Value("Connection", "RestartTerminalMsg"), "RF\xFD" "0");
  EXPECT_EQ(again.Value("QuillmarkKeymapsBackup", "Keep", "Up"), "z");
  EXPECT_EQ(again.SubSections("QuillmarkKeymaps"), (std::vector<std::string>{"VT220", "Custom"}));
  EXPECT_EQ(again.Value("QuillmarkKeymaps", "Custom", "PF1"), "\x1bOP");

  // The operator's text and comments are still there.
  std::string text = TempDir::Read(path_);
  for (const char* kept : {"# Quillmark settings", "TelnetPort = 2323   # non-privileged",
                           "# the message for a host", "[QuillmarkKeymapsBackup.Keep]"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  // Nothing but the settings file is left in the directory.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"settings.toml"});
}

TEST_F(Settings, ReplaceTwiceAndWithNothing) {
  SettingsStore& store = Open(kFullFile);
  store.ReplaceSubSections("QuillmarkKeymaps", {{"A", {{"k", "1"}}}});
  // The second call has to remove the section that the first one wrote, not add to it.
  store.ReplaceSubSections("QuillmarkKeymaps", {{"B", {{"k", "2"}}}});
  EXPECT_EQ(store.SubSections("QuillmarkKeymaps"), std::vector<std::string>{"B"});
  // An empty list removes the subsections and leaves the other settings.
  store.ReplaceSubSections("QuillmarkKeymaps", {});
  EXPECT_TRUE(store.SubSections("QuillmarkKeymaps").empty());
  EXPECT_EQ(store.Value("", "TelnetPort"), "2323");
  EXPECT_EQ(store.Value("Connection", "RestartTerminalMsg"), "RF\xFD" "0");
  EXPECT_EQ(store.Value("QuillmarkKeymapsBackup", "Keep", "Up"), "z");
}

TEST_F(Settings, EveryByteRoundTripsThroughTheFile) {
  SettingsStore store(path_);
  store.Refresh();
  const std::string all = AllBytes();
  // The space and the bytes above 127 mean the name cannot stand as a bare key in the header and
  // has to be quoted.
  std::string name = "Name \xFD\xE9";
  store.ReplaceSubSections("QuillmarkKeymaps", {{name, {{"All", all}, {"Fd", "\xFD"}}}});
  SettingsStore again(path_);
  again.Refresh();
  EXPECT_EQ(again.SubSections("QuillmarkKeymaps"), std::vector<std::string>{name});
  auto v = again.Value("QuillmarkKeymaps", name, "All");
  ASSERT_TRUE(v);
  // The size is asserted first, since the loop below indexes 256 bytes.
  ASSERT_EQ(v->size(), 256u);
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(static_cast<unsigned char>((*v)[b]), b) << "byte " << b;
  EXPECT_EQ(again.Value("QuillmarkKeymaps", name, "Fd"), "\xFD");
  // Written in the documented escape form, one line per value.
  const std::string text = TempDir::Read(path_);
  // Read as raw text, since a UTF-8 character in the file would parse to the same byte. The
  // doubled backslash in C++ is a single one in the file.
  EXPECT_NE(text.find("Fd = \"\\u00FD\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u001B"), std::string::npos) << text;
}

TEST_F(Settings, AwkwardValuesRoundTrip) {
  // These values could break a writer or a line-by-line cutter: line breaks at either end, runs of
  // quotes, a trailing backslash, text that looks like a comment, a setting or a section header,
  // and a NUL.
  const std::vector<std::string> values = {
      "", "\n", "\nabc", "abc\n", "\r\n", "a\"", "\"\"\"", "'''", "a\\\nb", "\\",
      "\t x", "\n[QuillmarkKeymaps.Fake]\nUp = \"1\"\n", "# not a comment", "x = 1",
      std::string("\0", 1), "'\xFD'", "\x1b[?7h\n\x1b[2J",
  };
  SettingsValues stored;
  for (size_t i = 0; i < values.size(); ++i) stored.emplace_back("K" + std::to_string(i), values[i]);
  SettingsStore store(path_);
  // The file does not exist yet and Refresh was not called, so ReplaceSubSections has to manage
  // without either.
  store.ReplaceSubSections("QuillmarkKeymaps", {{"VT220", stored}, {"Next", {{"K", "v"}}}});
  // Twice, so that the second write cuts the text the first one wrote.
  store.ReplaceSubSections("QuillmarkKeymaps", {{"VT220", stored}, {"Next", {{"K", "v"}}}});
  SettingsStore again(path_);
  again.Refresh();
  // "Next" follows the awkward values to show that none of them swallowed the header behind it,
  // and no section "Fake" may come out of the value that looks like one.
  EXPECT_EQ(again.SubSections("QuillmarkKeymaps"), (std::vector<std::string>{"VT220", "Next"}));
  for (const auto& [key, value] : stored)
    EXPECT_EQ(again.Value("QuillmarkKeymaps", "VT220", key), value) << key;
  EXPECT_EQ(again.Value("QuillmarkKeymaps", "Next", "K"), "v");
}

TEST_F(Settings, ReplaceWhenTheSectionIsNotWrittenAsTables) {
  // Written as an inline table or dotted keys the tables cannot be cut out
  // line by line; the settings must survive all the same.
  const char* files[] = {
      "TelnetPort = 1\nQuillmarkKeymaps = { Old = { Up = \"x\" } }\n[Connection]\nA = \"\\u00FD\"\n",
      "TelnetPort = 1\nQuillmarkKeymaps.Old.Up = \"x\"\n[Connection]\nA = \"\\u00FD\"\n",
      "TelnetPort = 1\n[Connection]\nA = \"\\u00FD\"\n[QuillmarkKeymaps]\nOld.Up = \"x\"\n",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    SettingsStore& store = Open(file);
    store.ReplaceSubSections("QuillmarkKeymaps", {{"New", {{"Up", "\x1b[A"}}}});
    SettingsStore again(path_);
    again.Refresh();
    // Comments are not checked here, just the values, which must survive next to the new
    // subsection.
    EXPECT_EQ(again.Value("", "TelnetPort"), "1");
    EXPECT_EQ(again.Value("Connection", "A"), "\xFD");
    EXPECT_EQ(again.SubSections("QuillmarkKeymaps"), std::vector<std::string>{"New"});
    EXPECT_EQ(again.Value("QuillmarkKeymaps", "New", "Up"), "\x1b[A");
  }
}

TEST_F(Settings, ReplaceKeepsAMultiLineStringThatLooksLikeAHeader) {
  SettingsStore& store = Open(
      "Note = \"\"\"\n[QuillmarkKeymaps.Fake]\nstill the note\"\"\"\n"
      "[QuillmarkKeymaps.Old]\nUp = \"x\"\n");
  // TOML drops a line break directly after the opening quotes, so the value begins with the
  // bracket.
  const std::string note = "[QuillmarkKeymaps.Fake]\nstill the note";
  ASSERT_EQ(store.Value("", "Note"), note);
  store.ReplaceSubSections("QuillmarkKeymaps", {{"New", {{"Up", "y"}}}});
  SettingsStore again(path_);
  again.Refresh();
  EXPECT_EQ(again.Value("", "Note"), note);
  EXPECT_EQ(again.SubSections("QuillmarkKeymaps"), std::vector<std::string>{"New"});
}

TEST_F(Settings, ReplaceKeepsStringsThatHideHeaderLines) {
  // Cutting line by line would take the second setting for part of the
  // section and join the rest into a different but valid file.
  const char* file =
      "Note = \"\"\"\n[QuillmarkKeymaps.Fake]\na\"\"\"\n"
      "Other = \"\"\"\n[Connection]\nb\"\"\"\n";
  SettingsStore& store = Open(file);
  ASSERT_EQ(store.Value("", "Other"), "[Connection]\nb");
  // Cutting from the Fake line up to the [Connection] line would remove the end of Note and the
  // start of Other. What remains parses well, but with Note = "[Connection]\nb" and no Other, so a
  // check that the result is valid TOML would not notice the loss.
  store.ReplaceSubSections("QuillmarkKeymaps", {{"New", {{"Up", "y"}}}});
  SettingsStore again(path_);
  again.Refresh();
  EXPECT_EQ(again.Value("", "Note"), "[QuillmarkKeymaps.Fake]\na");
  EXPECT_EQ(again.Value("", "Other"), "[Connection]\nb");
  EXPECT_EQ(again.SubSections("QuillmarkKeymaps"), std::vector<std::string>{"New"});
}

TEST_F(Settings, ReplaceRefusesToOverwriteABrokenFile) {
  const std::string broken = "TelnetPort = = 1\n";
  Write(broken);
  SettingsStore store(path_);
  // There was no Refresh before, so ReplaceSubSections must find out by itself that the file does
  // not parse.
  EXPECT_THROW(store.ReplaceSubSections("QuillmarkKeymaps", {{"A", {{"k", "1"}}}}), Error);
  // The file stays byte for byte as it was, so the operator can still repair it. The next check
  // shows that no half-written file is left beside it.
  EXPECT_EQ(TempDir::Read(path_), broken);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"settings.toml"});
}

// A missing file may be created, as other tests show, but a missing parent directory is an error
// the caller gets to see.
TEST_F(Settings, ReplaceFailsWhenTheDirectoryIsMissing) {
  SettingsStore store(dir_.File("absent/settings.toml"));
  EXPECT_THROW(store.ReplaceSubSections("QuillmarkKeymaps", {{"A", {{"k", "1"}}}}), Error);
}

TEST_F(Settings, RemoveFileEmptiesTheStore) {
  SettingsStore& store = Open(kFullFile);
  store.RemoveFile();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(store.Value("", "TelnetPort"));
  EXPECT_NO_THROW(store.RemoveFile()) << "removing a missing file is not a failure";
  // With the file gone, a later Refresh must not bring the old values back.
  store.Refresh();
  EXPECT_FALSE(store.Value("", "TelnetPort"));
}

// The order is QUILLMARK_SETTINGS as a full path, then XDG_CONFIG_HOME with
// quillmark/settings.toml below it, then .config under HOME. HOME is set for the whole test, so
// the first two blocks also show that it does not win over the others.
TEST(SettingsPath, FromTheEnvironment) {
  ScopedEnv home("HOME", "/home/op");
  {
    ScopedEnv settings("QUILLMARK_SETTINGS", "/etc/q.toml");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(SettingsStore::DefaultPath(), "/etc/q.toml");
  }
  {
    ScopedEnv settings("QUILLMARK_SETTINGS", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(SettingsStore::DefaultPath(), "/xdg/quillmark/settings.toml");
  }
  {
    // An empty variable counts as not given, so the path falls through to HOME.
    ScopedEnv settings("QUILLMARK_SETTINGS", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(SettingsStore::DefaultPath(), "/home/op/.config/quillmark/settings.toml");
  }
}

TEST(SettingsLatin1, ConversionBothWays) {
  const std::string all = AllBytes();
  EXPECT_EQ(Utf8ToLatin1(Latin1ToUtf8(all)), all);
  // 0xFD has the top bits 11 and the low six bits 111101, which gives 0xC0 + 3 = 0xC3 and 0x80 +
  // 0x3D = 0xBD.
  EXPECT_EQ(Latin1ToUtf8("\xFD"), "\xC3\xBD");
  EXPECT_EQ(Latin1ToUtf8("A\x80"), "A\xC2\x80");
  EXPECT_EQ(Utf8ToLatin1("\xC3\xBF"), "\xFF");
  // The first three are well-formed UTF-8 for U+0100, U+20AC and U+1F600, too large for one byte.
  // The last is a lead byte whose second byte is missing. Both kinds fail and are not replaced by
  // a substitute character.
  for (const char* wide : {"\xC4\x80", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3"})
    EXPECT_THROW(Utf8ToLatin1(wide), Error) << wide;
}

}  // namespace
}  // namespace quillmark
