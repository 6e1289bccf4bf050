/*
 * Turns settings text into a Config and checks both the values it ends up with and the terminal
 * IDs its address map hands out. In most tests of the settings, text goes to a temporary file, a
 * SettingsStore reads it, and Config::Initialize takes the values in a fixed order, throwing where
 * a value stops the reading and, given a callback, passing on errors and warnings besides. The map
 * tests often skip the file and add entries with AddMapValue, then allocate, take and release IDs
 * on one Config, so an expectation there depends on the calls before it.
 */
#include "config/Config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Trace.h"
#include "support/TempDir.h"

namespace quillmark {
namespace {

using quillmark::testing::TempDir;

// Initializes a Config from a settings file holding `text`; returns the
// number of the failure, 0 when Initialize succeeded.
int Load(Config& config, std::string_view text) {
  // The directory and the store go out of scope on return, so a Config looked at afterwards must
  // hold its values itself.
  TempDir dir;
  SettingsStore store(dir.Write("settings.toml", text));
  store.Refresh();
  try {
    // The Config belongs to the caller, so after a throw the caller still sees whatever was taken
    // before the failure. Several tests depend on that partial state.
    config.Initialize(store);
  } catch (const Error& e) {
    return e.Number();
  }
  return 0;
}

// The properties in the order Initialize reads them, as text.
std::vector<std::string> State(const Config& c) {
  // The position of an item carries meaning: the failure test uses it as an index, with TelnetPort
  // at 0 and the map, given as a count of entries, at 10. A setting inserted in the middle shifts
  // every later index and the expected lists that are compared with this one.
  return {std::to_string(c.TelnetPort),
          std::to_string(c.BasePort),
          c.Password,
          c.Entry,
          c.UpperCase ? "True" : "False",
          c.LockH,
          c.NoAccess,
          std::to_string(c.SessionInactivityTimeout),
          c.TcpNoDelayEnabled ? "True" : "False",
          c.RestartTerminalMsg,
          std::to_string(c.Map().size()) + " entries"};
}

// Names each entry by its address range, in the map's own order, so one comparison covers both
// which entries stand and where. Two catch-all entries give the same text here; a test that must
// tell them apart looks at KeymapName.
std::vector<std::string> Keys(const Config& c) {
  std::vector<std::string> keys;
  for (const auto& e : c.Map()) keys.push_back(e.StartAddress + "-" + e.EndAddress);
  return keys;
}

// Loads `text` with the problems collected: errors as "number (number) text"
// like the trace's error lines, warnings as their text.
struct Reported {
  // An Error from Initialize is caught and kept, so a test can look at the failure, the collected
  // problems and the partly filled config together.
  explicit Reported(std::string_view text) {
    TempDir dir;
    SettingsStore store(dir.Write("settings.toml", text));
    store.Refresh();
    try {
      // The number is written twice to match the error line: problem 5 with text "x" is stored as
      // "5 (5) x". Warnings keep their bare text, so they carry no number to compare.
      config.Initialize(store, [&](const SettingsProblem& p) {
        (p.warning ? warnings : errors)
            .push_back(p.warning ? p.text : std::to_string(p.number) + " (" + std::to_string(p.number) + ") " + p.text);
      });
    } catch (const Error& e) {
      // The problem that stops the reading arrives here by the throw and is not repeated in
      // errors, which hold the problems that did not stop it.
      failure = e.Description();
    }
  }
  // Adds the "Initialize: " prefix to each collected error. Tests that compare the errors field
  // directly leave the prefix out of their expected text.
  std::vector<std::string> Errors() const {
    std::vector<std::string> lines;
    for (const auto& l : errors) lines.push_back("Initialize: " + l);
    return lines;
  }
  std::vector<std::string> errors, warnings;
  // Empty when Initialize returned normally, so comparing it with "" asserts that nothing stopped
  // the reading.
  std::string failure;
  Config config;
};

// A Config that was never initialized has an empty state, not the defaults: TelnetPort is 0 here
// but 23 after reading an empty file. TcpNoDelayEnabled is the exception in this list, already
// True from the start.
TEST(Config, BeforeInitialize) {
  Config c;
  EXPECT_EQ(State(c), (std::vector<std::string>{"0", "0", "", "", "False", "", "", "0", "True", "",
                                                "0 entries"}));
}

// An empty file, a file with just a comment and an empty Connection table must all give the same
// defaults. The literal "\xFD" "0" is split because a hex escape takes every hex digit after it,
// so "\xFD0" would be read as one escape.
TEST(Config, EmptyStoreGivesTheDefaults) {
  for (const char* file : {"", "# nothing\n", "[Connection]\n"}) {
    SCOPED_TRACE(file);
    Config c;
    ASSERT_EQ(Load(c, file), 0);
    EXPECT_EQ(State(c),
              (std::vector<std::string>{"23", "7001", "*", ".", "False", "LOCK-H",
                                        "NO ACCESS ALLOWED", "30", "True", "RF\xFD" "0",
                                        "0 entries"}));
    // Four bytes are R, F, 0xFD and 0. The length shows that 0xFD is held as a single byte; as
    // UTF-8 it would take two and the size would be 5.
    EXPECT_EQ(c.RestartTerminalMsg.size(), 4u);
    // No map entry: allocation fails rather than answering "no ID".
    EXPECT_THROW(c.AllocateTerminalID("127.0.0.1"), Error);
  }
}

// A file that does not exist is no failure: Refresh and Initialize both return, and the defaults
// apply as for an empty file.
TEST(Config, MissingFileGivesTheDefaults) {
  TempDir dir;
  SettingsStore store(dir.File("absent.toml"));
  store.Refresh();
  Config c;
  c.Initialize(store);
  EXPECT_EQ(c.TelnetPort, 23);
  EXPECT_EQ(c.BasePort, 7001);
  EXPECT_EQ(c.RestartTerminalMsg, "RF\xFD" "0");
}

// Every setting stored with a value other than its default.
const std::map<std::string, std::string> kStored = {
    {"TelnetPort", "2323"},
    {"BasePort", "\"7100\""},
    {"Password", "\"#\""},
    {"Entry", "\"_\""},
    {"UpperCase", "true"},
    {"LockH", "\"LOCKED\""},
    {"NoAccess", "\"GO AWAY\""},
    {"SessionInactivityTimeout", "5"},
    {"TcpNoDelayEnabled", "\"False\""},
    {"Map1", "\"10.0.0.1,10.0.0.50,1,50,False,16,20,VT100\""},
    {"Map2", "\"10.0.1.9,10.0.1.9,100,104,False,8,40,VT220,True,%027[?7h\""},
};
// What State gives for kStored plus the restart text that File adds. Quoted and bare forms are
// read alike: "7100" in quotes becomes a number and "False" in quotes a Boolean.
const std::vector<std::string> kStoredState = {
    "2323", "7100", "#", "_", "True", "LOCKED", "GO AWAY", "5", "False", "RS\x1b", "2 entries"};
// The values a setting shows when the reading stopped before reaching it. They equal those of an
// untouched Config, not the defaults.
const std::vector<std::string> kInitialState = {"0", "0", "", "", "False", "", "", "0", "True", "",
                                                "0 entries"};

// The Connection table has to come last, because in TOML every key after a table header belongs to
// that table; written first, it would swallow the other settings. The std::map writes its keys in
// alphabetical order, so BasePort stands above TelnetPort in the file, which shows that the
// reading order does not come from the file.
std::string File(const std::map<std::string, std::string>& values, std::string restart) {
  std::string text;
  for (const auto& [k, v] : values) text += k + " = " + v + "\n";
  text += "[Connection]\nRestartTerminalMsg = " + restart + "\n";
  return text;
}

TEST(Config, ReadsEveryStoredSetting) {
  Config c;
  ASSERT_EQ(Load(c, File(kStored, "\"RS\\u001B\"")), 0);
  EXPECT_EQ(State(c), kStoredState);
}

// Each case spoils one setting of an otherwise complete file. Settings read before it must have
// their stored values, while it and those after it stay initial. With Password spoiled, index 2,
// the state is 2323 and 7100 followed by the untouched values.
TEST(Config, AFailureEndsInitializeWhereItHappens) {
  struct Case {
    const char* key;     // the setting stored with a value that cannot be used
    std::string value;
    size_t failsAt;      // index in State of the first value left initial
  } cases[] = {
      {"TelnetPort", "\"abc\"", 0},
      {"TelnetPort", "\"\"", 0},
      {"TelnetPort", "99999999999", 0},
      {"BasePort", "\"70 01\"", 1},
      {"Password", "\"\\u0100\"", 2},
      {"Entry", "[1, 2]", 3},
      {"UpperCase", "\"yes\"", 4},
      {"LockH", "\"€\"", 5},
      {"SessionInactivityTimeout", "\"1.5\"", 7},
      {"TcpNoDelayEnabled", "\"maybe\"", 8},
      {"RestartTerminalMsg", "\"\\u20AC\"", 9},
      {"Map1", "\"10.0.0.1,10.0.0.50,1,50,False,16\"", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // A fresh copy for each case, so that a bad value from one case does not carry over into the
    // next.
    auto values = kStored;
    std::string restart = "\"RS\\u001B\"";
    // This setting lives in the Connection table, not at the top level, so it is replaced through
    // the argument of File. Put into the values map it would be written as an unrelated top-level
    // key and the case would not fail.
    if (std::string(c.key) == "RestartTerminalMsg")
      restart = c.value;
    else
      values[c.key] = c.value;
    Config config;
    EXPECT_NE(Load(config, File(values, restart)), 0) << "the failure must reach the caller";
    std::vector<std::string> expected = kStoredState;
    // For the Map1 case, index 10, this leaves "0 entries": the bad first entry is not added, and
    // the valid Map2 behind it is not reached.
    for (size_t i = c.failsAt; i < expected.size(); ++i) expected[i] = kInitialState[i];
    EXPECT_EQ(State(config), expected);
  }
}

// The lowest 32-bit value is written as -2147483647 - 1 because C++ reads a minus sign and a
// literal separately, and 2147483648 alone does not fit an int.
TEST(Config, Conversions) {
  struct Number {
    const char* text;
    int32_t value;  // ignored when it fails
    bool fails;
  } numbers[] = {
      {"23", 23, false},       {"-5", -5, false},       {"0", 0, false},
      {" 42 ", 42, false},     {"2147483647", 2147483647, false},
      {"-2147483648", -2147483647 - 1, false},
      {"2147483648", 0, true}, {"abc", 0, true},        {"", 0, true},
      {"12abc", 0, true},      {"1.5", 0, true},        {"-", 0, true},
      {"+7", 7, false},        {"+", 0, true},          {"+-5", 0, true},
      {"--5", 0, true},        {"5-", 0, true},
  };
  // Spaces around the number and one leading sign are accepted. A second sign, a trailing sign, a
  // fraction or trailing letters fail as a whole, so "12abc" does not give 12. The range ends
  // exactly at 2147483647; one more throws instead of wrapping.
  for (const auto& n : numbers) {
    if (n.fails)
      EXPECT_THROW(ToWholeNumber(n.text), Error) << n.text;
    else
      EXPECT_EQ(ToWholeNumber(n.text), n.value) << n.text;
  }
  // The words match in the spellings shown whatever their case, and a number counts as true unless
  // it is zero, so "-1" and "2" are both true. Empty text throws instead of meaning False.
  struct Boolean {
    const char* text;
    bool value;
    bool fails;
  } booleans[] = {
      {"True", true, false}, {"False", false, false}, {"true", true, false},
      {"FALSE", false, false}, {"1", true, false},    {"0", false, false},
      {"-1", true, false},   {"2", true, false},      {"yes", false, true},
      {"no", false, true},   {"", false, true},       {"Truex", false, true},
  };
  for (const auto& b : booleans) {
    if (b.fails)
      EXPECT_THROW(ToBoolean(b.text), Error) << b.text;
    else
      EXPECT_EQ(ToBoolean(b.text), b.value) << b.text;
  }
}

// A Boolean may be stored as text or as a number. The second file also shows that a stored 0 for
// SessionInactivityTimeout is kept as 0 and not replaced by the default of 30.
TEST(Config, UpperCaseAsTheTextOne) {
  Config c;
  ASSERT_EQ(Load(c, "UpperCase = \"1\"\n"), 0);
  EXPECT_TRUE(c.UpperCase);
  Config zero;
  ASSERT_EQ(Load(zero, "UpperCase = 0\nSessionInactivityTimeout = 0\n"), 0);
  EXPECT_FALSE(zero.UpperCase);
  EXPECT_EQ(zero.SessionInactivityTimeout, 0);
}

// The address map.

TEST(Config, TheSecureLinkSettings) {
  // With none of the secure settings stored, plain Telnet is on and both secure ports are 0. The
  // file names a TelnetPort just to have some content; its value is the default.
  Config defaults;
  ASSERT_EQ(Load(defaults, "TelnetPort = 23\n"), 0);
  EXPECT_TRUE(defaults.TelnetEnabled);
  EXPECT_EQ(defaults.TlsPort, 0);
  EXPECT_EQ(defaults.SshPort, 0);
  EXPECT_NE(defaults.SshHostKey.find("/quillmark/ssh_host_ed25519_key"), std::string::npos);
  EXPECT_NE(defaults.SshAuthorizedKeys.find("/quillmark/authorized_keys"), std::string::npos);
  Config set;
  // The paths are joined before comparing, so one expectation covers several settings and would
  // also catch two of them being swapped.
  ASSERT_EQ(Load(set, "TelnetEnabled = false\nTlsPort = 992\nTlsCertificate = \"/c.pem\"\nTlsKey = \"/k.pem\"\n"
                      "TlsClientCA = \"/ca.pem\"\nSshPort = 2222\nSshHostKey = \"/h\"\nSshAuthorizedKeys = \"/a\"\n"),
            0);
  EXPECT_FALSE(set.TelnetEnabled);
  EXPECT_EQ(set.TlsPort, 992);
  EXPECT_EQ(set.TlsCertificate + set.TlsKey + set.TlsClientCA, "/c.pem/k.pem/ca.pem");
  EXPECT_EQ(set.SshPort, 2222);
  EXPECT_EQ(set.SshHostKey + set.SshAuthorizedKeys, "/h/a");
  // The web port's certificate and key are the TLS terminals' unless set.
  EXPECT_EQ(set.WebCertificate + set.WebKey, "/c.pem/k.pem");
  // Here both pairs are stored, so the web pair must win over the TLS pair it would otherwise
  // copy.
  Config web;
  ASSERT_EQ(Load(web, "TlsCertificate = \"/c.pem\"\nTlsKey = \"/k.pem\"\nWebCertificate = \"/w.pem\"\n"
                      "WebKey = \"/wk.pem\"\n"),
            0);
  EXPECT_EQ(web.WebCertificate + web.WebKey, "/w.pem/wk.pem");
  // A bad port leaves only that listener closed; the rest is read.
  Reported bad("TlsPort = \"x\"\nSshPort = 22\nTelnetPort = 2323\n");
  // Unlike a bad TelnetPort, which ends the reading, a bad TlsPort is reported through the
  // callback and left at 0, while SshPort and TelnetPort still get their stored values.
  EXPECT_EQ(bad.config.TlsPort, 0);
  EXPECT_EQ(bad.config.SshPort, 22);
  EXPECT_EQ(bad.config.TelnetPort, 2323);
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_NE(bad.errors[0].find("TlsPort = \"x\""), std::string::npos) << bad.errors[0];
  EXPECT_NE(bad.errors[0].find("that listener is not opened"), std::string::npos) << bad.errors[0];
}

// The first entry pairs 50 addresses with IDs 1 to 50; the second is a pool giving IDs 100 to 104
// to one address. IDs 51 to 99 belong to no entry.
TEST(ConfigMap, AnIdOrTheLowestFreeOfARangeFromTheEntryHoldingIt) {
  Config c;
  c.AddMapValue("10.0.0.1,10.0.0.50,1,50,True,16,20,VT100");
  c.AddMapValue("10.0.1.9,10.0.1.9,100,104,False,8,40,VT220");
  // By ID, whatever the address: taken, then in use (its takeover), none.
  EXPECT_EQ(c.TakeTerminalID(7), 7);
  // A negative result means the ID exists but is in use, and names it. This works because IDs are
  // positive, which leaves 0 free to mean that there is none.
  EXPECT_EQ(c.TakeTerminalID(7), -7);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.7"), -7) << "one ID is one session whatever the link";
  EXPECT_EQ(c.TakeTerminalID(60), 0);
  EXPECT_TRUE(c.IsPersistent(7));
  EXPECT_EQ(c.TerminalRows(102), 8);
  // A range: the lowest free, as a pool gives, across entries; none when full.
  EXPECT_EQ(c.AllocateTerminalID("10.0.1.9"), 100);
  // IDs 49 and 50 are the end of the first entry, 51 to 99 are skipped as no entry holds them, and
  // 100 was just given to 10.0.1.9. That leaves 101 to 104, and then 0 once the range is used up.
  const std::vector<int32_t> expected{49, 50, 101, 102, 103, 104, 0};
  std::vector<int32_t> taken;
  for (size_t i = 0; i < expected.size(); ++i) taken.push_back(c.TakeLowestTerminalID(49, 104));
  EXPECT_EQ(taken, expected);
  c.ReleaseTerminalID(102);
  EXPECT_EQ(c.TakeLowestTerminalID(49, 104), 102);
  // No entry holds an ID from 200 to 300, which gives the same 0 as a range whose IDs are all
  // taken.
  EXPECT_EQ(c.TakeLowestTerminalID(200, 300), 0);
}

// IDs only a key may take: an address never gets one, a pool passes over
// them and leaves them free for their keys.
TEST(ConfigMap, KeyOnlyIdsAreNeverGivenByAddress) {
  Config c;
  c.AddMapValue("10.0.0.1,10.0.0.50,1,50,False,16,20,VT100");
  c.AddMapValue("10.0.1.9,10.0.1.9,100,104,False,8,40,VT220");
  // Marks 7, 100, 101 and 103. The map does not store this; the caller passes it on each
  // allocation by address, and a call without it treats these IDs like the rest.
  const auto keyOnly = [](int32_t id) { return id == 7 || (100 <= id && id <= 101) || id == 103; };
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.7", keyOnly), 0);
  EXPECT_EQ(c.TakeTerminalID(7), 7) << "left free for its key";
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.7", keyOnly), 0) << "in use by its key: no takeover by address";
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.8", keyOnly), 8);
  std::vector<int32_t> pooled;
  // The pool passes over 100, 101 and 103 and gives 102 and 104. The third call returns 0 although
  // three IDs are still free, since those are reserved for keys.
  for (int i = 0; i < 3; ++i) pooled.push_back(c.AllocateTerminalID("10.0.1.9", keyOnly));
  EXPECT_EQ(pooled, (std::vector<int32_t>{102, 104, 0}));
  // Taking by ID range has no such filter, so the three IDs the pool passed over are handed out
  // now, lowest first; 102 and 104 are skipped as they are in use.
  EXPECT_EQ(c.TakeLowestTerminalID(100, 104), 100);
  EXPECT_EQ(c.TakeLowestTerminalID(100, 104), 101);
  EXPECT_EQ(c.TakeLowestTerminalID(100, 104), 103);
  EXPECT_EQ(c.AddressID("10.0.0.9"), 9);
  EXPECT_EQ(c.AddressID("10.0.1.9"), 0) << "a pool maps to no one ID";
  EXPECT_EQ(c.AddressID("10.9.9.9"), 0);
}

// A reload's map: the IDs in use stay in use wherever the new map holds
// them; one it no longer holds is forgotten; the listeners' and console's
// settings keep their running values.
TEST(ConfigMap, AReloadKeepsTheIdsInUseAndTheListenersSettings) {
  // The running map has a pool of IDs 1 to 5 and a single ID 9. After taking 1, 2 and 9 and giving
  // 1 back, IDs 2 and 9 are in use when the reload comes.
  Config running;
  running.AddMapValue("10.0.0.1,10.0.0.1,1,5,False,16,20,VT100");
  running.AddMapValue("10.0.0.9,10.0.0.9,9,9,True,16,20,VT100");
  running.TelnetPort = 2323;
  running.AdminToken = "running-token-1234";
  running.NoAccess = "OLD";
  ASSERT_EQ(running.AllocateTerminalID("10.0.0.1"), 1);
  ASSERT_EQ(running.AllocateTerminalID("10.0.0.1"), 2);
  ASSERT_EQ(running.AllocateTerminalID("10.0.0.9"), 9);
  running.ReleaseTerminalID(1);
  EXPECT_EQ(running.IdsInUse(), (std::vector<int32_t>{2, 9}));

  Config next;
  // The pool grew and moved; ID 9's entry is gone; a new one.
  next.AddMapValue("10.0.0.1,10.0.0.1,1,8,False,24,80,VT220");
  next.AddMapValue("10.0.0.20,10.0.0.29,20,29,False,16,20,VT100");
  next.TelnetPort = 23;
  next.AdminToken = "another-token-5678";
  next.NoAccess = "NEW";
  // The new Config is moved in and must not be used after this call.
  running.Reload(std::move(next));
  EXPECT_EQ(running.IdsInUse(), (std::vector<int32_t>{2}));
  std::vector<int32_t> pooled;
  // The use of ID 2 was carried over, so the pool goes from 1 straight to 3. Had it been lost, 2
  // would be given to a second session.
  for (int i = 0; i < 3; ++i) pooled.push_back(running.AllocateTerminalID("10.0.0.1"));
  EXPECT_EQ(pooled, (std::vector<int32_t>{1, 3, 4})) << "ID 2 is still in use";
  // The properties of an ID come from the new entry at once: 24 rows, where the old one said 16.
  EXPECT_EQ(running.TerminalRows(3), 24);
  EXPECT_EQ(running.AllocateTerminalID("10.0.0.21"), 21);
  // With its entry gone the address gets 0, like one that was never mapped, and ID 9 no longer
  // counts as persistent although its old entry said True.
  EXPECT_EQ(running.AllocateTerminalID("10.0.0.9"), 0);
  EXPECT_FALSE(running.IsPersistent(9));
  running.ReleaseTerminalID(9);  // its session ends: nothing to give back
  // NoAccess follows the new settings, while the port and the token stay as they were when the
  // program started listening with them.
  EXPECT_EQ(running.NoAccess, "NEW");
  EXPECT_EQ(running.TelnetPort, 2323);
  EXPECT_EQ(running.AdminToken, "running-token-1234");

  // An empty new map forgets every ID.
  running.Reload(Config());
  EXPECT_TRUE(running.IdsInUse().empty());
}

TEST(ConfigMap, ExampleEntries) {
  Config c;
  c.AddMapValue("10.0.0.1,10.0.0.50,1,50,False,16,20,VT100");
  c.AddMapValue("10.0.1.9,10.0.1.9,100,104,False,8,40,VT220,True,%027[?7h");
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.7"), 7);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.7"), -7) << "the ID of this address is in use";
  c.ReleaseTerminalID(7);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.7"), 7);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.1"), 1);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.50"), 50);

  std::vector<int32_t> pool;
  // The sixth call finds all five IDs taken and returns 0, not a negative number, since a pool has
  // no one ID that belongs to the address.
  for (int i = 0; i < 6; ++i) pool.push_back(c.AllocateTerminalID("10.0.1.9"));
  EXPECT_EQ(pool, (std::vector<int32_t>{100, 101, 102, 103, 104, 0}));
  c.ReleaseTerminalID(102);
  c.ReleaseTerminalID(104);
  EXPECT_EQ(c.AllocateTerminalID("10.0.1.9"), 102) << "the lowest free ID";
  EXPECT_EQ(c.AllocateTerminalID("10.0.1.9"), 104);

  // With entries present, an unmatched address gives 0; with an empty map the same call throws.
  // The two addresses after this one lie just below and just above the range, so both bounds are
  // checked.
  EXPECT_EQ(c.AllocateTerminalID("10.0.2.1"), 0) << "no entry holds the address";
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.0"), 0);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.51"), 0);

  EXPECT_EQ(c.TerminalRows(7), 16);
  EXPECT_EQ(c.TerminalCols(7), 20);
  EXPECT_EQ(c.TerminalKeymap(7), "VT100");
  EXPECT_FALSE(c.TerminalNoClipping(7));
  EXPECT_EQ(c.TerminalInitString(7), "");
  EXPECT_EQ(c.TerminalRows(103), 8);
  EXPECT_EQ(c.TerminalCols(103), 40);
  EXPECT_EQ(c.TerminalKeymap(103), "VT220");
  EXPECT_TRUE(c.TerminalNoClipping(103));
  // In the stored form %027 stands for the byte with decimal code 27, which is 0x1B. Decoding
  // happens when the string is asked for, so the map entry still shows the text as stored.
  EXPECT_EQ(c.TerminalInitString(103), "\x1b[?7h") << "decoded from the escape form";
  EXPECT_EQ(c.Map()[1].InitString, "%027[?7h") << "kept as stored";
}

// The properties of an unknown ID fall back to 10 rows, 26 columns, VT220 and an empty init
// string. The entry uses other values for nearly all of these, so a lookup that wrongly hit it
// would show. IDs 0 and 51 sit right next to its range.
TEST(ConfigMap, LookupOfAnIdNoEntryHolds) {
  Config c;
  c.AddMapValue("10.0.0.1,10.0.0.50,1,50,True,16,20,VT100,True,abc");
  for (int32_t id : {0, 51, -1, 1000}) {
    EXPECT_FALSE(c.IsPersistent(id));
    EXPECT_EQ(c.TerminalRows(id), 10);
    EXPECT_EQ(c.TerminalCols(id), 26);
    EXPECT_EQ(c.TerminalKeymap(id), "VT220");
    EXPECT_FALSE(c.TerminalNoClipping(id));
    EXPECT_EQ(c.TerminalInitString(id), "");
    c.ReleaseTerminalID(id);  // nothing happens
  }
  // The last ID of the entry is still found, so its upper bound is inclusive.
  EXPECT_TRUE(c.IsPersistent(50));
  EXPECT_EQ(c.TerminalInitString(1), "abc");
}

// Map entries do not go through the rules of ToBoolean: there "true" and "1" count as true, here
// any spelling but "True" means false and none of them fails.
TEST(ConfigMap, OnlyTheExactWordTrue) {
  struct Case {
    const char* word;
    bool value;
  } cases[] = {{"True", true}, {"true", false}, {"TRUE", false}, {" True", false},
               {"1", false},   {"False", false}, {"", false}};
  for (const auto& w : cases) {
    Config c;
    const std::string word = w.word;
    // The word goes into both flag fields, the fifth for persistence and the ninth for no
    // clipping, so one entry tests both.
    c.AddMapValue("10.0.0.1,10.0.0.9,1,9," + word + ",24,80,VT220," + word);
    EXPECT_EQ(c.IsPersistent(1), w.value) << "[" << word << "]";
    EXPECT_EQ(c.TerminalNoClipping(1), w.value) << "[" << word << "]";
  }
}

// Seven fields are required and the keymap, the clipping flag and the init string may be missing.
// A trailing comma gives an empty init string, the same as leaving the field out, and fields after
// the tenth are ignored.
TEST(ConfigMap, OptionalFields) {
  Config c;
  c.AddMapValue("1.0.0.1,1.0.0.9,1,9,False,24,80,VT220");
  c.AddMapValue("2.0.0.1,2.0.0.9,11,19,False,24,80,VT220,False,");
  c.AddMapValue("3.0.0.1,3.0.0.9,21,29,False,24,80");
  c.AddMapValue("4.0.0.1,4.0.0.9,31,39,False,24,80,VT100,True,%027c,extra,fields");
  for (int32_t id : {1, 11}) {
    EXPECT_EQ(c.TerminalKeymap(id), "VT220");
    EXPECT_FALSE(c.TerminalNoClipping(id));
    EXPECT_EQ(c.TerminalInitString(id), "");
  }
  EXPECT_EQ(c.Map()[0].InitString, c.Map()[1].InitString);
  // A missing keymap name stays empty. The VT220 fallback is for IDs that no entry holds, not for
  // entries without a name.
  EXPECT_EQ(c.TerminalKeymap(21), "") << "seven fields: empty keymap name";
  EXPECT_FALSE(c.TerminalNoClipping(21));
  EXPECT_TRUE(c.TerminalNoClipping(31));
  // The literal is split because c is a hex digit and would otherwise become part of the escape.
  EXPECT_EQ(c.TerminalInitString(31), "\x1b" "c");
}

// An entry sharing IDs with an earlier one would let a terminal of one end
// the other's session; a screen beyond 255 rows or columns cannot be drawn.
TEST(ConfigMap, OverlappingOrOutOfBoundsEntriesAreLeftOutNamingTheEarlier) {
  // One case overlaps both earlier entries, with IDs 5 to 25, and names the first of them. Overlap
  // concerns IDs, not addresses: the entry from 5 to 4 has no IDs and stands although 5 lies
  // inside Map1.
  struct Case {
    const char* entry;  // Map3, after Map1 (IDs 1-10) and Map2 (IDs 20-24, a pool)
    const char* why;    // empty: it stands
  } cases[] = {
      {"3.0.0.1,3.0.0.4,1,4,False,24,80,C", "its IDs 1-4 overlap those of Map1 (1-10)"},
      {"3.0.0.1,3.0.0.9,10,18,False,24,80,C", "its IDs 10-18 overlap those of Map1 (1-10)"},
      {"3.0.0.9,3.0.0.9,24,30,False,24,80,C", "its IDs 24-30 overlap those of Map2 (20-24)"},
      {"0.0.0.0,255.255.255.255,5,25,False,24,80,C", "its IDs 5-25 overlap those of Map1 (1-10)"},
      {"3.0.0.1,3.0.0.9,11,19,False,24,80,C", ""},
      {"3.0.0.1,3.0.0.1,5,4,False,24,80,C", ""},  // no IDs: overlaps nothing
      {"3.0.0.1,3.0.0.9,11,19,False,0,80,C", "its rows, 0, are outside 1..255"},
      {"3.0.0.1,3.0.0.9,11,19,False,256,80,C", "its rows, 256, are outside 1..255"},
      {"3.0.0.1,3.0.0.9,11,19,False,24,2147483647,C", "its columns, 2147483647, are outside 1..255"},
      {"3.0.0.1,3.0.0.9,11,19,False,24,-1,C", "its columns, -1, are outside 1..255"},
      {"3.0.0.1,3.0.0.9,11,19,False,255,255,C", ""},
      {"3.0.0.1,3.0.0.9,11,19,False,1,1,C", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Reported r(std::string("Map1 = \"1.0.0.1,1.0.0.10,1,10,True,24,80,A\"\n"
                           "Map2 = \"2.0.0.1,2.0.0.1,20,24,False,12,40,B\"\n"
                           "Map3 = \"") + c.entry + "\"\n"
               "Map4 = \"4.0.0.1,4.0.0.9,31,39,False,24,80,D\"\n");
    EXPECT_EQ(r.failure, "");
    // An empty reason marks a case whose entry is accepted, giving four entries in the map and no
    // error.
    if (*c.why) {
      EXPECT_EQ(r.errors, (std::vector<std::string>{"5 (5) line 3: Map3 = \"" + std::string(c.entry) +
                                                    "\" is left out: " + c.why}));
      EXPECT_EQ(Keys(r.config), (std::vector<std::string>{"1.0.0.1-1.0.0.10", "2.0.0.1-2.0.0.1", "4.0.0.1-4.0.0.9"}))
          << "the others stand";
    } else {
      EXPECT_TRUE(r.errors.empty());
      EXPECT_EQ(r.config.Map().size(), 4u);
    }
    // The earlier entries serve as before.
    EXPECT_EQ(r.config.AllocateTerminalID("1.0.0.4"), 4);
    EXPECT_EQ(r.config.TerminalKeymap(4), "A");
    EXPECT_EQ(r.config.AllocateTerminalID("2.0.0.1"), 20);
  }
  // AddMapValue throws where Initialize leaves the entry out and goes on. Without a key to name,
  // the message counts the earlier entry by position, as "entry 1", and the failed call adds
  // nothing to the map.
  Config added;
  added.AddMapValue("1.0.0.1,1.0.0.10,1,10,True,24,80,A");
  try {
    added.AddMapValue("2.0.0.1,2.0.0.10,5,14,False,12,40,B");
    ADD_FAILURE() << "an overlapping entry was added";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("overlap those of entry 1 (1-10)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(added.Map().size(), 1u);
}

// A value that cannot be used says which key, value, line and meaning, and
// what keeps its empty state because the reading stopped there.
TEST(Config, AFailureNamesTheKeyTheValueItsLineAndWhatIsLeftEmpty) {
  struct Case {
    std::string file;
    int number;
    std::string text;  // the start of the failure's description
    std::string left;  // a part of the rest
  } cases[] = {
      {"TelnetPort = 2323\nBasePort = \"abc\"\n", 13, "line 2: BasePort = \"abc\" is not a number",
       "; reading stopped there, so Password, Entry,"},
      {"TelnetPort = 99999999999\n", 6, "line 1: TelnetPort = 99999999999 does not fit in a 32-bit whole number",
       "so BasePort, Password"},
      {"\n\nUpperCase = \"yes\"\n", 13, "line 3: UpperCase = \"yes\" is neither True, False nor a number",
       "AdminControl, RestartTerminalMsg and the address map keep their empty state"},
      {"Password = \"\\u0100\"\n", 13, "line 1: Password = \"\\u0100\": a character above U+00FF cannot be read",
       "so Entry, UpperCase"},
      {"Entry = [1, 2]\n", 13, "line 1: Entry = [1, 2]: the value is not text, a number or a Boolean", "so UpperCase"},
      {"AdminToken = \"\\u0100secret\"\n", 13, "line 1: AdminToken = (set): a character above U+00FF", "so AdminControl"},
      {"[Connection]\nRestartTerminalMsg = \"\\u20AC\"\n", 13,
       "line 2: Connection.RestartTerminalMsg = \"\\u20AC\": a character above", "so the address map keep"},
      {"Map1 = \"10.0.0.x,10.0.0.9,1,9,False,24,80,VT220\"\nMap4 = \"1.1.1.1,1.1.1.1,40,40,False,24,80,A\"\n", 13,
       "line 1: Map1 = \"10.0.0.x,10.0.0.9,1,9,False,24,80,VT220\": the first address is not an IPv4 address",
       "; reading stopped there, so Map4 are not read"},
      {"Map2 = \"10.0.0.1,10.0.9,1,9,False,24,80,VT220\"\n", 13,
       "line 1: Map2 = \"10.0.0.1,10.0.9,1,9,False,24,80,VT220\": the second address is not an IPv4 address", ""},
      {"Map2 = \"10.0.0.1,10.0.0.9,one,9,False,24,80,VT220\"\n", 13, "line 1: Map2 = \"10.0.0.1,10.0.0.9,one,9,False,24,80,VT220\": the first ID is not a number", ""},
      {"Map2 = \"10.0.0.1,10.0.0.9,1,9,False,24,eighty,VT220\"\n", 13, "line 1: Map2 = \"10.0.0.1,10.0.0.9,1,9,False,24,eighty,VT220\": the column count is not a number", ""},
      {"Map2 = \"10.0.0.1,10.0.0.9,1,9,False,24\"\n", 5, "line 1: Map2 = \"10.0.0.1,10.0.0.9,1,9,False,24\": it has 6 fields, fewer than seven", ""},
      {"Map2 = \"10.0.0.1,10.0.0.9,10,8,False,24,80,VT220\"\n", 5, "line 1: Map2 = \"10.0.0.1,10.0.0.9,10,8,False,24,80,VT220\": its last ID, 8, is below its first, 10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    SettingsStore store(dir.Write("settings.toml", c.file));
    store.Refresh();
    Config config;
    try {
      config.Initialize(store);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), c.number);
      const std::string text = e.Description();
      EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
      // Where left is empty this check passes for any text, because an empty string is found in
      // every string.
      EXPECT_NE(text.find(c.left), std::string::npos) << text;
      // The AdminToken case stores a value containing "secret", and its description must show
      // (set) in place of the value.
      EXPECT_EQ(text.find("secret"), std::string::npos) << "a secret is shown as set only";
    }
  }
}

TEST(Config, UnknownKeysAreWarnedAboutWithTheNearestKnownName) {
  // Names are case-sensitive, so basePort and map3 are unknown although only their case differs.
  // Known keys, Map999 and the keymap table give no warning. The misspelled AdminTokn is named
  // without its value, which may well be a secret.
  Reported r("TelnetPrt = 2323\n"
             "basePort = 7001\n"
             "map3 = \"x\"\n"
             "Map1000 = \"x\"\n"
             "AdminTokn = \"hunter2hunter2hunter2\"\n"
             "TlsPort = 0\nSshHostKey = \"k\"\nTelnetEnabled = true\nTlsKey = \"k\"\n"
             "Map999 = \"1.0.0.1,1.0.0.1,1,1,False,24,80,A\"\n"
             "[Connection]\nRestartTerminalMsg = \"RF\"\nRestartMsg = \"x\"\n"
             "[QuillmarkKeymaps.VT220]\nUpKey = \"x\"\n"
             "[Conection]\n");
  EXPECT_EQ(r.failure, "");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "line 1: TelnetPrt is not a known setting; the nearest known name is TelnetPort",
                "line 2: basePort is not a known setting; the nearest known name is BasePort",
                "line 3: map3 is not a known setting; the nearest known name is Map3",
                "line 4: Map1000 is not a known setting; the nearest known name is Map1 to Map999",
                "line 5: AdminTokn is not a known setting; the nearest known name is AdminToken",
                "line 16: Conection is not a known setting; the nearest known name is Connection",
                "line 13: Connection.RestartMsg is not a known setting; the nearest known name is "
                "Connection.RestartTerminalMsg"}));
  EXPECT_EQ(r.config.TelnetPort, 23) << "unknown keys change nothing";
}

TEST(ConfigMap, FirstEntryHoldingTheAddressDecides) {
  Config c;
  c.AddMapValue("10.0.0.5,10.0.0.5,1,2,False,24,80,VT220");    // pool of two
  c.AddMapValue("10.0.0.1,10.0.0.9,11,19,False,24,80,VT220");  // range
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.5"), 1);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.5"), 2);
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.5"), 0) << "a full pool does not fall through";
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.6"), 16);
}

TEST(ConfigMap, KindsOfEntry) {
  struct Case {
    const char* value;
    const char* address;
    std::vector<int32_t> results;  // of allocating three times
  } cases[] = {
      // One address with one ID is a range entry: the second gets minus the ID.
      {"10.0.0.5,10.0.0.5,7,7,False,24,80,VT220", "10.0.0.5", {7, -7, -7}},
      // One address with two IDs is a pool.
      {"10.0.0.5,10.0.0.5,7,8,False,24,80,VT220", "10.0.0.5", {7, 8, 0}},
      // The catch-all entry is a pool for every address.
      {"0.0.0.0,255.255.255.255,1,2,False,24,80,VT220", "192.168.4.4", {1, 2, 0}},
      // A catch-all entry without any ID.
      {"0.0.0.0,255.255.255.255,1,0,False,24,80,VT220", "192.168.4.4", {0, 0, 0}},
      // A range of addresses with the same number of IDs.
      {"10.0.0.1,10.0.0.3,7,9,False,24,80,VT220", "10.0.0.3", {9, -9, -9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config config;
    config.AddMapValue(c.value);
    std::vector<int32_t> got;
    for (int i = 0; i < 3; ++i) got.push_back(config.AllocateTerminalID(c.address));
    EXPECT_EQ(got, c.results);
  }
}

TEST(ConfigMap, RangeWiderThanItsIds) {
  Config c;
  c.AddMapValue("10.0.0.1,10.0.0.20,1,10,False,24,80,VT220");
  c.AddMapValue("10.0.0.11,10.0.0.20,11,20,False,24,80,VT220");
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.10"), 10);
  EXPECT_THROW(c.AllocateTerminalID("10.0.0.11"), Error) << "later entries are not tried";
  // An entry without any ID cannot map its address.
  Config none;
  // A single address with IDs 5 to 4 has none to give and throws, whereas a catch-all entry
  // without IDs answers 0.
  none.AddMapValue("10.0.0.1,10.0.0.1,5,4,False,24,80,VT220");
  EXPECT_THROW(none.AllocateTerminalID("10.0.0.1"), Error);
  EXPECT_EQ(none.TerminalRows(5), 10) << "no entry holds an ID";
}

// The value is 60 both when the key is absent and when reading it fails, so this setting starts at
// its default, unlike the ports, which start at 0.
TEST(Config, KeepAliveSeconds) {
  struct Case {
    const char* file;
    int failure;  // 0: read
    int32_t value;
  } cases[] = {
      {"", 0, 60},
      {"KeepAliveSeconds = 0\n", 0, 0},
      {"KeepAliveSeconds = 15\n", 0, 15},
      {"KeepAliveSeconds = \"120\"\n", 0, 120},
      {"KeepAliveSeconds = \"soon\"\n", 1, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Config config;
    // Compares whether both sides failed, not the error number: the 1 in the table is just a flag.
    EXPECT_EQ(Load(config, c.file) != 0, c.failure != 0);
    EXPECT_EQ(config.KeepAliveSeconds, c.value);
  }
}

// A malformed address throws, so a caller can tell it from a well-formed address that no entry
// holds, which gives 0.
TEST(ConfigMap, AllocateFailsOnAMalformedAddress) {
  Config c;
  c.AddMapValue("10.0.0.1,10.0.0.20,1,20,False,24,80,VT220");
  EXPECT_THROW(c.AllocateTerminalID("10.0.0"), Error);
  EXPECT_THROW(c.AllocateTerminalID(""), Error);
}

TEST(ConfigMap, MalformedEntries) {
  const char* bad[] = {
      "10.0.0.1,10.0.0.9,1,9,False,24",           // six fields
      "",                                         // (added directly: one empty field)
      "10.0.0.x,10.0.0.9,1,9,False,24,80,VT220",  // address
      "10.0.0.1,10.0.9,1,9,False,24,80,VT220",    // address with three parts
      "10.0.0.1,10.0.0.9,one,9,False,24,80,VT220",
      "10.0.0.1,10.0.0.9,1,,False,24,80,VT220",
      "10.0.0.1,10.0.0.9,1,9,False,24x,80,VT220",
      "10.0.0.1,10.0.0.9,1,9,False,24,eighty,VT220",
      "10.0.0.1,10.0.0.9,10,8,False,24,80,VT220",  // last ID below first ID - 1
  };
  for (const char* value : bad) {
    Config c;
    EXPECT_THROW(c.AddMapValue(value), Error) << value;
    // The entry is checked in full before it is added, so a failed call leaves the map as it was.
    EXPECT_TRUE(c.Map().empty()) << value;
  }
  Config edge;
  // The count is last minus first plus 1, so 10 to 9 gives 0 IDs and is allowed, while 10 to 8
  // would give -1 and is refused above.
  EXPECT_NO_THROW(edge.AddMapValue("10.0.0.1,10.0.0.9,10,9,False,24,80,VT220"))
      << "a last ID of first ID - 1 is an entry without IDs";
}

// Entries are loaded by number, from Map1 up to Map999, whatever their order in the file. Missing
// numbers and an empty value are passed over, although an empty value given to AddMapValue fails.
// Map1000 and Map01 are not names that get read.
TEST(ConfigMap, LoadingInOrderWithGaps) {
  Config c;
  ASSERT_EQ(Load(c, "Map999 = \"3.0.0.1,3.0.0.9,21,29,False,24,80,C\"\n"
                    "Map1000 = \"4.0.0.1,4.0.0.9,31,39,False,24,80,D\"\n"
                    "Map01 = \"5.0.0.1,5.0.0.9,41,49,False,24,80,E\"\n"
                    "Map1 = \"1.0.0.1,1.0.0.9,1,9,False,24,80,A\"\n"
                    "Map3 = \"\"\n"
                    "Map7 = \"2.0.0.1,2.0.0.9,11,19,False,24,80,B\"\n"),
            0);
  EXPECT_EQ(Keys(c), (std::vector<std::string>{"1.0.0.1-1.0.0.9", "2.0.0.1-2.0.0.9",
                                               "3.0.0.1-3.0.0.9"}));
}

// The catch-all trades places with the last entry; the others are not shifted up. With B, ALL, C
// and D the result is B, D, C, ALL, so C and D change their order. Of two catch-alls the first
// stays where it is.
TEST(ConfigMap, CatchAllMovesToTheEnd) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> order;
  } cases[] = {
      {"catch-all first: swapped with the last",
       "Map1 = \"0.0.0.0,255.255.255.255,1,9,False,24,80,ALL\"\n"
       "Map2 = \"10.0.0.1,10.0.0.9,11,19,False,24,80,B\"\n"
       "Map3 = \"10.0.1.1,10.0.1.9,21,29,False,24,80,C\"\n",
       {"10.0.1.1-10.0.1.9", "10.0.0.1-10.0.0.9", "0.0.0.0-255.255.255.255"}},
      {"catch-all in the middle",
       "Map1 = \"10.0.0.1,10.0.0.9,11,19,False,24,80,B\"\n"
       "Map2 = \"0.0.0.0,255.255.255.255,1,9,False,24,80,ALL\"\n"
       "Map3 = \"10.0.1.1,10.0.1.9,21,29,False,24,80,C\"\n"
       "Map4 = \"10.0.2.1,10.0.2.9,31,39,False,24,80,D\"\n",
       {"10.0.0.1-10.0.0.9", "10.0.2.1-10.0.2.9", "10.0.1.1-10.0.1.9",
        "0.0.0.0-255.255.255.255"}},
      {"catch-all last already",
       "Map1 = \"10.0.0.1,10.0.0.9,11,19,False,24,80,B\"\n"
       "Map2 = \"0.0.0.0,255.255.255.255,1,9,False,24,80,ALL\"\n",
       {"10.0.0.1-10.0.0.9", "0.0.0.0-255.255.255.255"}},
      {"the later of two catch-all entries is moved",
       "Map1 = \"0.0.0.0,255.255.255.255,1,9,False,24,80,ALL\"\n"
       "Map2 = \"0.0.0.0,255.255.255.255,41,49,False,24,80,ALL2\"\n"
       "Map3 = \"10.0.0.1,10.0.0.9,11,19,False,24,80,B\"\n",
       {"0.0.0.0-255.255.255.255", "10.0.0.1-10.0.0.9", "0.0.0.0-255.255.255.255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    ASSERT_EQ(Load(config, c.file), 0);
    EXPECT_EQ(Keys(config), c.order);
  }
  // The ranges are found before the catch-all.
  Config config;
  ASSERT_EQ(Load(config, cases[0].file), 0);
  // Left at the front, the catch-all would match every address and give 1 here. Moved back, the
  // ranges answer first: 11 + 2 = 13 and 21 + 2 = 23. An address in neither range falls to the
  // catch-all and gets its lowest ID.
  EXPECT_EQ(config.AllocateTerminalID("10.0.0.3"), 13);
  EXPECT_EQ(config.AllocateTerminalID("10.0.1.3"), 23);
  EXPECT_EQ(config.AllocateTerminalID("10.9.9.9"), 1);
  Config two;
  ASSERT_EQ(Load(two, cases[3].file), 0);
  // The addresses of both catch-alls are the same, so the keymap name is what shows that the
  // second one was moved.
  EXPECT_EQ(two.Map().back().KeymapName, "ALL2");
}

// The third entry stops the loading before the step that moves the catch-all. The two entries
// already added stay, in file order, and Map4 is not read.
TEST(ConfigMap, MalformedEntryEndsLoadingWithoutMovingTheCatchAll) {
  Config c;
  EXPECT_NE(Load(c, "Map1 = \"0.0.0.0,255.255.255.255,1,9,False,24,80,ALL\"\n"
                    "Map2 = \"10.0.0.1,10.0.0.9,11,19,False,24,80,B\"\n"
                    "Map3 = \"10.0.1.1,10.0.1.9,21,x,False,24,80,C\"\n"
                    "Map4 = \"10.0.2.1,10.0.2.9,31,39,False,24,80,D\"\n"),
            0);
  EXPECT_EQ(Keys(c), (std::vector<std::string>{"0.0.0.0-255.255.255.255", "10.0.0.1-10.0.0.9"}));
  // The settings before the map were read.
  EXPECT_EQ(c.TelnetPort, 23);
  EXPECT_EQ(c.RestartTerminalMsg, "RF\xFD" "0");
  // Every flag of the loaded entries is free.
  EXPECT_EQ(c.AllocateTerminalID("10.0.0.1"), 1) << "the catch-all comes first";
}

// A refused entry does not count for later overlap checks: Map2 stands although its IDs lie inside
// those of Map1. Map5 would take 100 to 1000100, which is 1000001 IDs and one too many; Map6 takes
// 20 to 1000019, exactly 1000000. None of these refusals stops the loading.
TEST(ConfigMap, EntriesTooWideOrNotPositiveAreLeftOutAndTheOthersStand) {
  Reported r("Map1 = \"10.0.0.1,10.0.0.1,1,2147483647,False,24,80,VT220\"\n"
             "Map2 = \"10.0.0.1,10.0.0.9,1,9,False,24,80,A\"\n"
             "Map3 = \"10.0.1.1,10.0.1.9,0,8,False,24,80,B\"\n"
             "Map4 = \"10.0.2.1,10.0.2.9,-5,3,False,24,80,C\"\n"
             "Map5 = \"0.0.0.0,255.255.255.255,100,1000100,False,24,80,ALL\"\n"
             "Map6 = \"10.0.3.1,10.0.3.1,20,1000019,False,24,80,D\"\n");
  EXPECT_EQ(Keys(r.config), (std::vector<std::string>{"10.0.0.1-10.0.0.9", "10.0.3.1-10.0.3.1"}))
      << "a refused catch-all is not moved to the end";
  const std::vector<std::string> errors = r.Errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0],
            "Initialize: 5 (5) line 1: Map1 = \"10.0.0.1,10.0.0.1,1,2147483647,False,24,80,VT220\" is left out: "
            "it would take 2147483647 IDs, more than 1000000");
  EXPECT_EQ(errors[1],
            "Initialize: 5 (5) line 3: Map3 = \"10.0.1.1,10.0.1.9,0,8,False,24,80,B\" is left out: "
            "its IDs must be positive, and the first is 0");
  EXPECT_NE(errors[2].find("Map4 = "), std::string::npos);
  EXPECT_NE(errors[3].find("Map5 = "), std::string::npos);
  EXPECT_EQ(r.config.AllocateTerminalID("10.0.0.1"), 1);
  // Exactly a million IDs is allowed, and its pool hands out the lowest.
  EXPECT_EQ(r.config.AllocateTerminalID("10.0.3.1"), 20);
  EXPECT_EQ(r.config.AllocateTerminalID("10.0.3.1"), 21);
  r.config.ReleaseTerminalID(20);
  EXPECT_EQ(r.config.AllocateTerminalID("10.0.3.1"), 20);
}

// The widest case spans 4294967296 IDs, a count that a 32-bit number cannot hold: it would wrap to
// 0 and look like an entry without IDs.
TEST(ConfigMap, AddingARefusedEntryFails) {
  for (const char* value : {"10.0.0.1,10.0.0.1,1,1000001,False,24,80,VT220",
                            "10.0.0.1,10.0.0.9,0,9,False,24,80,VT220",
                            "10.0.0.1,10.0.0.9,-2147483648,2147483647,False,24,80,VT220"}) {
    Config c;
    EXPECT_THROW(c.AddMapValue(value), Error) << value;
    EXPECT_TRUE(c.Map().empty());
  }
}

// The IDs are released in mixed order and must come back in ascending order. ID 102 is released
// twice but given out once, so the pool is full again after four allocations.
TEST(ConfigMap, APoolGivesTheLowestFreeIdAfterReleases) {
  Config c;
  c.AddMapValue("10.0.1.9,10.0.1.9,100,199,False,8,40,VT220");
  for (int32_t id = 100; id < 200; ++id) ASSERT_EQ(c.AllocateTerminalID("10.0.1.9"), id);
  EXPECT_EQ(c.AllocateTerminalID("10.0.1.9"), 0);
  for (int32_t id : {150, 102, 199, 120}) c.ReleaseTerminalID(id);
  c.ReleaseTerminalID(102);  // twice changes nothing
  for (int32_t id : {102, 120, 150, 199}) EXPECT_EQ(c.AllocateTerminalID("10.0.1.9"), id);
  EXPECT_EQ(c.AllocateTerminalID("10.0.1.9"), 0);
}

TEST(Config, TelnetNegotiationAndHostAllowAreRead) {
  {
    // Without a HostAllow setting the list does not restrict anything: an address that is named
    // nowhere is let in.
    Reported r("");
    EXPECT_FALSE(r.config.TelnetNegotiation);
    EXPECT_TRUE(r.config.HostAllow.Allows("192.0.2.1"));
    EXPECT_TRUE(r.Errors().empty());
  }
  {
    Reported r("TelnetNegotiation = true\nHostAllow = \"127.0.0.2, 10.1.2.0/24\"\n");
    EXPECT_TRUE(r.config.TelnetNegotiation);
    EXPECT_TRUE(r.config.HostAllow.Allows("127.0.0.2"));
    EXPECT_TRUE(r.config.HostAllow.Allows("10.1.2.200"));
    EXPECT_FALSE(r.config.HostAllow.Allows("127.0.0.3"));
    EXPECT_TRUE(r.Errors().empty());
  }
  {
    // A prefix of 40 is impossible for a 32-bit address. The item is dropped with an error, the
    // good item still works, and the list goes on refusing other hosts instead of falling open.
    Reported r("HostAllow = \"127.0.0.2, 10.1.2.0/40\"\n");
    EXPECT_TRUE(r.config.HostAllow.Allows("127.0.0.2"));
    EXPECT_FALSE(r.config.HostAllow.Allows("10.1.2.1"));
    EXPECT_EQ(r.Errors(), (std::vector<std::string>{
                              "Initialize: 5 (5) line 1: HostAllow = \"127.0.0.2, 10.1.2.0/40\": the "
                              "HostAllow item '10.1.2.0/40' is neither an IPv4 address nor a CIDR range; "
                              "it lets no host in"}));
  }
}

// After the value that stops the reading, every later value is still
// looked at: its problem is told (and said to be ignored for now), its value
// is not taken, and nothing before it is told twice.
TEST(Config, ProblemsAfterTheStopAreToldAsIgnoredForNow) {
  Reported r("HostAllow = \"10.0.0.300\"\n"
             "NoAccess = \"GO AWAY\\u0100\"\n"
             "SessionInactivityTimeout = \"soon\"\n"
             "KeepAliveSeconds = 99\n"
             "AdminPort = 70000\n"
             "Map1 = \"127.0.0.60,127.0.0.60,1,4,False,16,40,VT220\"\n"
             "Map2 = \"127.0.0.61,127.0.0.64,3,4,False,16,40,VT220\"\n"
             "Map3 = \"x\\u0100\"\n"
             "TlsPort = \"t\"\n");
  // rfind with position 0 can match only at the start, so this checks that the description begins
  // with the given text.
  EXPECT_EQ(r.failure.rfind("line 2: NoAccess = \"GO AWAY\\u0100\": a character above U+00FF cannot be read; reading "
                            "stopped there, so SessionInactivityTimeout, ",
                            0),
            0u)
      << r.failure;
  const std::string later = "; ignored for now, as the reading stopped at line 2";
  EXPECT_EQ(r.Errors(),
            (std::vector<std::string>{
                "Initialize: 5 (5) line 1: HostAllow = \"10.0.0.300\": the HostAllow item '10.0.0.300' is neither an "
                "IPv4 address nor a CIDR range; it lets no host in",
                "Initialize: 13 (13) line 3: SessionInactivityTimeout = \"soon\" is not a number" + later,
                "Initialize: 13 (13) line 9: TlsPort = \"t\" is not a number; that listener is not opened" + later,
                "Initialize: 5 (5) The console is not opened: AdminPort 70000 is not a TCP port (line 5: AdminPort = "
                "70000)" + later,
                "Initialize: 5 (5) line 7: Map2 = \"127.0.0.61,127.0.0.64,3,4,False,16,40,VT220\" is left out: its IDs "
                "3-4 overlap those of Map1 (1-4)" + later,
                "Initialize: 13 (13) line 8: Map3 = \"x\\u0100\": a character above U+00FF cannot be read" + later}));
  // Nothing after the stop is taken.
  EXPECT_EQ(r.config.KeepAliveSeconds, 60);
  EXPECT_EQ(r.config.AdminPort, 0);
  // Map1 is well formed and still absent, since it comes after the stop.
  EXPECT_TRUE(r.config.Map().empty());
}

// A console, TLS or SSH setting that would not open is told with its line,
// and that listener is not tried: its port is taken as 0.
TEST(Config, RefusedListenerSettingsNameTheirLineAndCloseTheListener) {
  struct Case {
    std::string text;
    std::vector<std::string> errors;
    // The ports after Initialize, where 0 stands for a listener that is unset or refused.
    int32_t admin, tls, ssh;
  } cases[] = {
      {"AdminPort = 8023\nAdminAddress = \"10.1.2.3\"\n",
       {"The console is not opened: AdminAddress 10.1.2.3 is not a loopback address and no AdminToken is set (line 2: "
        "AdminAddress = \"10.1.2.3\")"},
       0, 0, 0},
      {"AdminPort = 8023\nAdminAddress = \"::1\"\n", {}, 8023, 0, 0},
      {"AdminPort = 8023\nAdminAddress = \"lo\"\nAdminToken = \"0123456789abcdef\"\n",
       {"The console is not opened: AdminAddress lo is not an IP address (line 2: AdminAddress = \"lo\")"}, 0, 0, 0},
      {"AdminPort = 8023\nAdminToken = \"0123456789abcde\"\n",
       {"The console is not opened: AdminToken is shorter than 16 characters (line 2: AdminToken = (set))"}, 0, 0, 0},
      {"TelnetPort = 2323\nAdminPort = 2323\n",
       {"The console is not opened: AdminPort 2323 is the TelnetPort too (line 1: TelnetPort = 2323; line 2: AdminPort = "
        "2323)"},
       0, 0, 0},
      {"TelnetPort = 2323\nTelnetEnabled = false\nTlsPort = 2323\n", {}, 0, 2323, 0},
      {"TelnetPort = 2323\nTelnetEnabled = false\nAdminPort = 2323\n", {}, 2323, 0, 0},
      {"TlsPort = 2992\nAdminPort = 2992\nAdminAddress = \"0.0.0.0\"\nAdminToken = \"0123456789abcdef\"\n",
       {"The console is not opened: AdminPort 2992 is the TlsPort too (line 1: TlsPort = 2992; line 2: AdminPort = "
        "2992)"},
       0, 2992, 0},
      {"SshPort = 2992\nAdminPort = 2992\nAdminAddress = \"127.0.0.2\"\n", {}, 2992, 0, 2992},
      {"TlsPort = 7001\nSshPort = 7001\n",
       {"line 1: TlsPort = 7001 is the BasePort too (BasePort): the TLS listener is not opened",
        "line 2: SshPort = 7001 is the BasePort too (BasePort): the SSH listener is not opened"},
       0, 0, 0},
      {"TlsPort = 2992\nSshPort = 2992\n",
       {"line 2: SshPort = 2992 is the TlsPort too (line 1: TlsPort = 2992): the SSH listener is not opened"}, 0, 2992, 0},
      {"TlsPort = -1\nSshPort = 65536\n",
       {"line 1: TlsPort = -1 is not a TCP port (1 to 65535): the TLS listener is not opened",
        "line 2: SshPort = 65536 is not a TCP port (1 to 65535): the SSH listener is not opened"},
       0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reported r(c.text);
    EXPECT_EQ(r.failure, "");
    std::vector<std::string> errors;
    for (const std::string& e : c.errors) errors.push_back("Initialize: 5 (5) " + e);
    EXPECT_EQ(r.Errors(), errors);
    EXPECT_EQ(r.config.AdminPort, c.admin);
    // In this table a message about the console always comes first, so looking at the first error
    // is enough to know whether the flag must be set.
    EXPECT_EQ(r.config.ConsoleRefused, !c.errors.empty() && c.errors[0].rfind("The console", 0) == 0);
    EXPECT_EQ(r.config.TlsPort, c.tls);
    EXPECT_EQ(r.config.SshPort, c.ssh);
  }
}

// When both ports are equal the problem is laid on BasePort, and TelnetPort itself has none. The
// message cites both lines, so either setting can be corrected.
TEST(Config, ATelnetOrHostPortThatCannotOpenNamesItsLine) {
  Reported r("TelnetPort = 2323\nBasePort = 2323\n");
  EXPECT_EQ(r.config.ListenProblem("TelnetPort", "127.0.0.1"), "");
  EXPECT_EQ(r.config.ListenProblem("BasePort", "127.0.0.1"),
            "Cannot listen on 127.0.0.1 port 2323: it is the TelnetPort too (line 1: TelnetPort = 2323; line 2: BasePort "
            "= 2323)");
  // 70001 is a valid whole number and is read without complaint; that it is no port shows when
  // ListenProblem is asked.
  Reported high("BasePort = 70001\n");
  EXPECT_EQ(high.config.ListenProblem("BasePort", "10.1.2.3"),
            "Cannot listen on 10.1.2.3 port 70001: the port is not between 1 and 65535 (line 1: BasePort = 70001)");
  // A key that is not in the file has no line to cite, so its origin is just its name.
  EXPECT_EQ(high.config.Origin("TelnetPort"), "TelnetPort");
}

}  // namespace
}  // namespace quillmark
