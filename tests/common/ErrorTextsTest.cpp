// The helpers' failures name what failed and which; the numbers stay.

#include <gtest/gtest.h>

#include <functional>

#include "common/Error.h"
#include "common/KeyedTable.h"
#include "common/modGlobal.h"
#include "common/modNetUtils.h"

namespace quillmark {
namespace {

// Callers can tell failures apart by number: 9 for an absent key, 457 for a key in use, 13 for a
// malformed address, 5 for a value with no one-character form. The text adds the offending key or
// value.
TEST(ErrorTexts, HelpersNameTheKeyOrTheValue) {
  KeyedTable<int> table;
  // The one entry makes "Key9" absent and a second Add of "Key7" a collision.
  table.Add("Key7", 7);
  struct Case {
    const char* what;
    std::function<void()> fail;
    int number;
    std::string description;
  } cases[] = {
      {"absent key", [&] { table.Item("Key9"); }, 9, "no entry with the key \"Key9\""},
      {"absent key removed", [&] { table.Remove("Key9"); }, 9, "no entry with the key \"Key9\""},
      {"key twice", [&] { table.Add("Key7", 8); }, 457, "the key \"Key7\" is in use"},
      {"address", [] { IPAddressToNumber("10.1.x.2"); }, 13, "\"10.1.x.2\" is not a dotted IPv4 address"},
      {"short address", [] { IPAddressToNumber("10.1"); }, 13, "\"10.1\" is not a dotted IPv4 address"},
      {"no character", [] { CharToNumber(""); }, 5, "no character to read as a one-character number"},
      {"no form", [] { NumberToChar(300); }, 5, "300 has no one-character form (-48 to 207 have one)"},
  };
  for (const Case& c : cases) {
    try {
      c.fail();
      // Without this line a helper that returned normally would pass its case unnoticed.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), c.number) << c.what;
      EXPECT_EQ(e.Description(), c.description) << c.what;
    }
  }
  // The failed Add and Remove calls must leave the table with its single entry.
  EXPECT_EQ(table.Count(), 1u);
}

}  // namespace
}  // namespace quillmark
