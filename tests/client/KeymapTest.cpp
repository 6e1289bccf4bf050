// A keymap's stored and decoded forms and the two built-in tables.

#include "client/Keymap.h"

#include <gtest/gtest.h>

namespace quillmark {
namespace {

// A Keymap keeps the stored text of each key as given and offers the decoded bytes through the Raw
// getters. The same value can be reached by name, by function key number or by index, so the tests
// set it one way and read it another. The built-in tables are compared as whole lists, with
// undefined function keys as empty strings.
TEST(Keymap, DecodesTheStoredForm) {
  // A single percent sign claims up to three following characters and yields nothing unless they
  // form a number that fits a byte: %65A vanishes whole, while %65 at the end is A. A doubled sign
  // is a literal one, so %%027 gives %027.
  struct Case {
    std::string stored, raw;
  } cases[] = {
      {"%027[A", "\x1b[A"}, {"%%027", "%027"},    {"a%%b", "a%b"},    {"%999", ""},
      {"%abc", ""},         {"x%", "x"},          {"%065%066", "AB"}, {"%65A", ""},
      {"%65", "A"},         {"%4", "\x04"},       {"", ""},           {"%255", "\xff"},
      {"%013", "\r"},       {"%abcd", "d"},       {"plain", "plain"},
  };
  for (const auto& c : cases) {
    Keymap k;
    k.UpKey(c.stored);
    EXPECT_EQ(k.UpKey(), c.stored);
    EXPECT_EQ(k.UpKeyRaw(), c.raw) << c.stored;
  }
}

TEST(Keymap, NamedPropertiesAreTheIndexedValues) {
  Keymap k;
  // Each index gets its own code, 0 giving %010 and 29 giving %039, so a getter wired to the wrong
  // index shows another key's number.
  for (int key = 0; key < Keymap::kKeyCount; ++key) k.Value(key, "%0" + std::to_string(10 + key));
  EXPECT_EQ(k.F1Key(), "%010");
  EXPECT_EQ(k.F30Key(), "%039");
  EXPECT_EQ(k.FKey(17), k.F17Key());
  EXPECT_EQ(k.UpKey(), "%040");
  EXPECT_EQ(k.DownKey(), "%041");
  EXPECT_EQ(k.LeftKey(), "%042");
  EXPECT_EQ(k.RightKey(), "%043");
  EXPECT_EQ(k.TabKey(), "%044");
  EXPECT_EQ(k.DeleteKey(), "%045");
  EXPECT_EQ(k.EnterKey(), "%046");
  EXPECT_EQ(k.EnterKeyRaw(), ".");
  EXPECT_EQ(k.FKeyRaw(30), "'");
  k.F30Key("changed");
  EXPECT_EQ(k.Value(Keymap::F1 + 29), "changed");
}

std::vector<std::string> FunctionKeys(const Keymap& k) {
  std::vector<std::string> out;
  for (int n = 1; n <= 30; ++n) out.push_back(k.FKey(n));
  return out;
}

void ExpectCommonKeys(const Keymap& k) {
  EXPECT_EQ(k.EnterKey(), "%013");
  EXPECT_EQ(k.DeleteKey(), "%008");
  EXPECT_EQ(k.TabKey(), "%009");
  EXPECT_EQ(k.UpKey(), "%027[A");
  EXPECT_EQ(k.DownKey(), "%027[B");
  EXPECT_EQ(k.LeftKey(), "%027[D");
  EXPECT_EQ(k.RightKey(), "%027[C");
  EXPECT_EQ(k.EnterKeyRaw(), "\r");
  EXPECT_EQ(k.DeleteKeyRaw(), "\b");
  EXPECT_EQ(k.TabKeyRaw(), "\t");
}

TEST(Keymap, VT220Table) {
  Keymap k;
  k.LoadVT220Table();
  // The numbers skip 22, 27 and 30, so a key's code cannot be computed from its position.
  std::vector<std::string> expect = {
      "%027OP",   "%027OQ",   "%027OR",   "%027OS",   "%027[16~", "%027[17~", "%027[18~",
      "%027[19~", "%027[20~", "%027[21~", "%027[23~", "%027[24~", "%027[25~", "%027[26~",
      "%027[28~", "%027[29~", "%027[31~", "%027[32~", "%027[33~", "%027[34~"};
  expect.resize(30);  // F21 .. F30 are not defined
  EXPECT_EQ(FunctionKeys(k), expect);
  ExpectCommonKeys(k);
  EXPECT_EQ(k.F5KeyRaw(), "\x1b[16~");
}

TEST(Keymap, VT100Table) {
  Keymap k;
  k.LoadVT100Table();
  std::vector<std::string> expect = {"%027OP", "%027OQ", "%027OR", "%027OS", "%027Ot", "%027Ou",
                                     "%027Ov", "%027Oi", "%027Ow", "%027Ox", "%027Oy", "%027Oz"};
  expect.resize(30);  // F13 .. F30 are not defined
  EXPECT_EQ(FunctionKeys(k), expect);
  ExpectCommonKeys(k);
  EXPECT_EQ(k.F8KeyRaw(), "\x1bOi");
}

}  // namespace
}  // namespace quillmark
