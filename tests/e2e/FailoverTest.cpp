// A hundred terminals over telnet, TLS and SSH on an active server with its
// standby. The active is killed, the standby promoted: every terminal that
// connects again finds its screen cell for cell (text, attributes, cursor)
// and each field goes on where it stood; the host connects again and gets
// every reply; the sessions not taken back end after the grace as dropped
// ones do; the old active started again follows the new one.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "e2e/Harness.h"
#include "e2e/SecureTerminals.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

using quillmark::testing::LinkOptions;
using quillmark::testing::TempDir;
using quillmark::testing::Transport;
using quillmark::testing::VTermScreen;

// Telnet 101-160 and TLS 301-305 by address, SSH 401-405 by key (the
// addresses of their entries are never used); 201-230 and 404-405 persistent.
const std::string kMap =
    "Map1 = \"127.0.1.1,127.0.1.60,101,160,False,16,40,VT220\"\n"
    "Map2 = \"127.0.2.1,127.0.2.30,201,230,True,16,40,VT220\"\n"
    "Map3 = \"127.0.3.1,127.0.3.5,301,305,False,16,40,VT220\"\n"
    "Map4 = \"127.0.9.1,127.0.9.3,401,403,False,16,40,VT220\"\n"
    "Map5 = \"127.0.9.4,127.0.9.5,404,405,True,16,40,VT220\"\n";
// Item number (field 1, four places) and quantity (field 3, three places).
const std::string kForm = "Hd0f0005Item:i106C@4f2204Qty:i326C@3";
constexpr int kGraceSeconds = 12;
const std::string kRestart = "RF\xFD" "0";

// What a session holds at the kill.
enum class State {
  Fresh,       // the form, nothing typed
  Typed,       // "12" typed in the item, not sent
  Advisory,    // an advisory shown, waiting for Enter
  HostLocked,  // the item sent, the keyboard locked until the host answers
  HeyYou,      // the host's prompt on the bottom row, "4" typed into it
  Answered,    // the item sent and answered: the item emptied, on to the quantity
  Offline,     // persistent, "12" typed, its terminal gone before the kill
};

struct Case {
  int id;
  Transport link;
  State state;
  bool back;  // its terminal connects to the promoted standby
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (int id = 101; id <= 160; ++id) {
    State state = id % 2 == 0 ? State::Typed : State::Fresh;
    if (id == 101) state = State::Advisory;
    if (id == 102) state = State::HostLocked;
    if (id == 103) state = State::HeyYou;
    if (id == 105) state = State::Answered;
    cases.push_back({id, Transport::Telnet, state, id < 158});
  }
  for (int id = 201; id <= 230; ++id)
    cases.push_back({id, Transport::Telnet, id == 201 ? State::Offline : id % 2 == 0 ? State::Typed : State::Fresh,
                     id < 229});
  for (int id = 301; id <= 305; ++id)
    cases.push_back({id, Transport::Tls, id % 2 == 0 ? State::Typed : State::Fresh, id != 305});
  for (int id = 401; id <= 405; ++id)
    cases.push_back({id, Transport::Ssh, id % 2 == 0 ? State::Typed : State::Fresh, id != 405});
  return cases;
}

bool Persistent(int id) { return (id >= 201 && id <= 230) || id >= 404; }

std::string From(const Case& c) {
  return "127.0." + std::to_string(c.id / 100) + "." + std::to_string(c.id % 100);
}

// What the operator sees, cell for cell: each row's text, then each row's
// attributes (one letter a cell: bold 1, blink 2, reverse 4, underline 8
// added to 'a'), then the cursor.
std::vector<std::string> Picture(const VTermScreen& s) {
  std::vector<std::string> picture;
  for (int row = 1; row <= s.Rows(); ++row) picture.push_back(s.RowText(row));
  for (int row = 1; row <= s.Rows(); ++row) {
    std::string attributes;
    for (int col = 1; col <= s.Cols(); ++col)
      attributes += static_cast<char>('a' + (s.Bold(row, col) ? 1 : 0) + (s.Blink(row, col) ? 2 : 0) +
                                      (s.Reverse(row, col) ? 4 : 0) + (s.Underline(row, col) ? 8 : 0));
    picture.push_back(std::to_string(row) + ": " + attributes);
  }
  picture.push_back("cursor " + std::to_string(s.CursorRow()) + "," + std::to_string(s.CursorCol()));
  return picture;
}

long long MsSince(Clock::time_point then) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count());
}

class Failover : public ::testing::Test {
 protected:
  Failover() : tlsPort(FreePort()), sshPort(FreePort()), firstPort(FreePort()), secondPort(FreePort()) {
    const std::string d = files.Path().string();
    std::string keys;
    for (int id = 401; id <= 405; ++id) {
      const std::string key = d + "/key" + std::to_string(id);
      EXPECT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -f " + key));
      std::ifstream in(key + ".pub");
      keys += "terminal-ids=\"" + std::to_string(id) + "\" " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    files.Write("authorized_keys", keys);
    // Both servers show the terminals the same host key, as a pair must.
    EXPECT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key"));
    EXPECT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                      "-subj /CN=quillmark -keyout " + d + "/tls.key -out " + d + "/tls.crt"));
    files.Write("secret", "the pair's secret, at least 32 bytes long");
    active = std::make_unique<Server>(Settings(kMap) + Common() + "ReplicationPort = " + std::to_string(firstPort) + "\n");
  }

  // What both servers of the pair share.
  std::string Common() const {
    return "TlsPort = " + std::to_string(tlsPort) + "\nTlsCertificate = \"" + files.File("tls.crt") +
           "\"\nTlsKey = \"" + files.File("tls.key") + "\"\nSshPort = " + std::to_string(sshPort) +
           "\nSshHostKey = \"" + files.File("host_key") + "\"\nSshAuthorizedKeys = \"" +
           files.File("authorized_keys") + "\"\nReplicationSecret = \"" + files.File("secret") +
           "\"\nFailoverGraceSeconds = " + std::to_string(kGraceSeconds) + "\n";
  }

  // A server on the active's terminal and host ports, the standby of the one
  // whose replication port is `of`, with its own replication port.
  std::unique_ptr<Server> StandbyOf(int of, int own) {
    auto server = std::make_unique<Server>(
        "TelnetPort = " + std::to_string(telnetPort) + "\nBasePort = " + std::to_string(basePort) +
        "\nSessionInactivityTimeout = 0\n" + kMap + Common() + "ReplicationPort = " + std::to_string(own) +
        "\nStandbyOf = \"127.0.0.1:" + std::to_string(of) + "\"\n");
    EXPECT_TRUE(server->Start());
    return server;
  }

  std::unique_ptr<LinkTerminal> Open(const Case& c) {
    LinkOptions options;
    options.from = From(c);
    // A sanitized server on a loaded machine takes its time for a handshake.
    options.limit = std::chrono::seconds(30);
    options.keyFile = files.File("key" + std::to_string(c.id));
    const int port = c.link == Transport::Tls ? tlsPort : c.link == Transport::Ssh ? sshPort : telnetPort;
    return std::make_unique<LinkTerminal>(quillmark::testing::OpenLink(c.link, port, options), 16, 40);
  }

  // Every terminal of `which` connected at once, each in a thread of its own
  // (a TLS or SSH handshake is slow under the sanitizers); with `drawn`, each
  // thread also waits until its screen is the one it had before the kill.
  // Returns when the last was drawn.
  Clock::time_point OpenAll(const std::vector<Case>& which, bool drawn = false) {
    std::vector<std::future<std::pair<std::unique_ptr<LinkTerminal>, Clock::time_point>>> opening;
    for (const Case& c : which)
      opening.push_back(std::async(std::launch::async, [this, c, drawn] {
        std::unique_ptr<LinkTerminal> t = Open(c);
        if (drawn) t->WaitFor([&](const VTermScreen& s) { return Picture(s) == before.at(c.id); }, 30000ms);
        return std::make_pair(std::move(t), Clock::now());
      }));
    Clock::time_point last{};
    for (size_t i = 0; i < which.size(); ++i) {
      auto [t, at] = opening[i].get();
      last = std::max(last, at);
      EXPECT_TRUE(t->Open()) << which[i].id << ": " << t->Link().Failure();
      terminals[which[i].id] = std::move(t);
    }
    return last;
  }

  // Two digest rounds after now on `follower`: everything sent before has
  // been applied and compared. Returns how many sessions the last round
  // found differing.
  static std::string CaughtUp(const Server& follower) {
    const size_t rounds = Count(follower.Trace(), "Digest round ");
    const auto end = Clock::now() + 20s;
    std::string trace;
    while (Clock::now() < end) {
      trace = follower.Trace();
      if (Count(trace, "Digest round ") >= rounds + 2) break;
      usleep(50000);
    }
    const std::regex round("Digest round [0-9]+: ([0-9]+) sessions differ");
    std::string last;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), round); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    return last;
  }

  // The form on every terminal of `which`, once its session has begun.
  void Begin(const std::vector<Case>& which) {
    OpenAll(which);
    std::set<std::string> begun, expected;
    for (const Case& c : which) expected.insert(std::to_string(c.id) + "I");
    for (const std::string& frame : host.Frames(which.size(), 30000ms)) begun.insert(frame);
    ASSERT_EQ(begun, expected);
    for (const Case& c : which) host.SendFrame(c.id, kForm);
    for (const Case& c : which)
      ASSERT_TRUE(terminals[c.id]->WaitForText(1, 1, "Item: ....", 20000ms)) << c.id;
  }

  // Brings session `c` into its state.
  void Prepare(const Case& c) {
    LinkTerminal& t = *terminals[c.id];
    const std::string id = std::to_string(c.id);
    switch (c.state) {
      case State::Fresh: return;
      case State::Typed:
      case State::Offline:
        t.Type("12");
        ASSERT_TRUE(t.WaitForText(1, 7, "12..", 20000ms)) << c.id;
        if (c.state == State::Offline) {
          t.Pump(10ms);
          before[c.id] = Picture(t.screen);
          terminals.erase(c.id);
          ASSERT_TRUE(active->WaitForTrace("TerminalID " + id + " is persistent", 10000ms));
        }
        return;
      case State::Advisory:
        host.SendFrame(c.id, "Ha06ALERT!");
        ASSERT_TRUE(t.WaitForText(16, 1, "ALERT!", 20000ms)) << c.id;
        return;
      case State::HostLocked:
        t.Type("5\r");
        ASSERT_EQ(host.Frames(1, 20000ms), std::vector<std::string>{id + "RF01=115"});
        ASSERT_TRUE(t.WaitForText(16, 1, "LOCK-H", 20000ms)) << c.id;
        return;
      case State::HeyYou:
        host.SendFrame(c.id, "Hh34QTY?x");
        ASSERT_TRUE(t.WaitForText(16, 1, "QTY?", 20000ms)) << c.id;
        t.Type("4");
        ASSERT_TRUE(t.WaitForText(16, 5, "4", 20000ms)) << c.id;
        return;
      case State::Answered:
        t.Type("4\r");
        ASSERT_EQ(host.Frames(1, 20000ms), std::vector<std::string>{id + "RF01=114"});
        host.SendFrame(c.id, "Hu10@3");
        ASSERT_TRUE(t.WaitFor([](const VTermScreen& s) { return s.Text(16, 1, 6) != "LOCK-H"; }, 20000ms)) << c.id;
        return;
    }
  }

  // The next keys of session `c` after the failover, and the reply they must
  // bring: each field goes on from what it held.
  void GoOn(const Case& c) {
    LinkTerminal& t = *terminals[c.id];
    const std::string id = std::to_string(c.id);
    std::string reply = "RF01=113";
    switch (c.state) {
      case State::Fresh: t.Type("3\r"); break;
      case State::Typed:
      case State::Offline:
        t.Type("3\r");
        reply = "RF01=13123";
        break;
      case State::Advisory:
        // Enter clears the advisory and sends nothing; then the item.
        t.Type("\r3\r");
        break;
      case State::HostLocked: {
        // Refused while locked (the bell says so); the host's next string
        // unlocks it.
        const int bells = t.screen.Bells();
        t.Type("7");
        ASSERT_TRUE(t.WaitFor([&](const VTermScreen& s) { return s.Bells() > bells; }, 20000ms)) << c.id;
        host.SendFrame(c.id, "H");
        ASSERT_TRUE(t.WaitFor([](const VTermScreen& s) { return s.Text(16, 1, 6) != "LOCK-H"; }, 20000ms)) << c.id;
        t.Type("3\r");
        break;
      }
      case State::HeyYou:
        t.Type("2\r");
        reply = "R?242";
        break;
      case State::Answered:
        t.Type("3\r");
        reply = "RF03=313";
        break;
    }
    EXPECT_EQ(FrameOf(c.id), id + reply) << "terminal " << c.id;
  }

  // The host's next frame for terminal `id`; the frames of others that come
  // first (the grace may end meanwhile) are kept aside.
  std::string FrameOf(int id) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      for (const std::string& frame : host.Frames(1, 1000ms)) {
        if (std::stoi(frame) == id) return frame;
        aside.push_back(frame);
      }
    }
    return "nothing";
  }

  TempDir files;
  int tlsPort, sshPort, firstPort, secondPort;
  std::unique_ptr<Server> active;
  int telnetPort = 0, basePort = 0;
  std::unique_ptr<Server> standby;
  HostClient host;
  std::map<int, std::unique_ptr<LinkTerminal>> terminals;
  std::vector<std::string> aside;
  // Each screen at the kill (the offline one's as it left).
  std::map<int, std::vector<std::string>> before;
};

TEST_F(Failover, AHundredTerminalsFindTheirScreensOnThePromotedStandby) {
  const std::vector<Case> cases = Cases();
  ASSERT_EQ(cases.size(), 100u);
  ASSERT_TRUE(active->StartReady());
  telnetPort = active->TelnetPort();
  basePort = active->BasePort();
  ASSERT_TRUE(WaitForPort(tlsPort, 5000ms));
  ASSERT_TRUE(WaitForPort(sshPort, 5000ms));
  host = active->ReadyHost();
  // Half the sessions reach the standby in its whole state, half as changes.
  const std::vector<Case> early(cases.begin(), cases.begin() + 50), late(cases.begin() + 50, cases.end());
  Begin(early);
  standby = StandbyOf(firstPort, secondPort);
  ASSERT_TRUE(standby->WaitForTrace("Received the whole state from the active: 50 sessions.", 20000ms));
  ASSERT_TRUE(active->WaitForTrace("Standby connected from 127.0.0.1:"));
  Begin(late);
  for (const Case& c : cases) {
    Prepare(c);
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(CaughtUp(*standby), "0");
  for (auto& [id, t] : terminals) {
    t->Pump(10ms);
    before[id] = Picture(t->screen);
  }
  EXPECT_EQ(before[101][15].substr(0, 6), "ALERT!");
  EXPECT_EQ(before[102][15].substr(0, 6), "LOCK-H");
  EXPECT_EQ(before[103][15].substr(0, 5), "QTY?4");
  EXPECT_EQ(before[104][0].substr(0, 10), "Item: 12..");

  // The active's machine dies.
  const auto killed = Clock::now();
  ASSERT_EQ(active->Signal(SIGKILL, 5000ms), 128 + SIGKILL);
  terminals.clear();
  host.Close();
  const auto [status, printed] = Quillmark("--promote " + std::to_string(standby->Pid()));
  ASSERT_EQ(status, 0) << printed;
  const long long promoted = MsSince(killed);

  // One terminal as soon as the promotion is answered, for the figure; then
  // the host and all the others that come back.
  const Case& first = cases[5];
  terminals[first.id] = Open(first);
  const auto same = [&](int id) { return [&, id](const VTermScreen& s) { return Picture(s) == before[id]; }; };
  EXPECT_TRUE(terminals[first.id]->WaitFor(same(first.id), 20000ms));
  const long long firstDrawn = MsSince(killed);
  ASSERT_TRUE(standby->WaitForTrace("Promoted: 100 sessions held, last change from the active "));
  host = HostClient(basePort);
  host.SendFrame(0, "*");
  ASSERT_EQ(host.Frames(1), std::vector<std::string>{"0Z0*"});
  std::vector<Case> back;
  for (const Case& c : cases)
    if (c.back && c.id != first.id) back.push_back(c);
  const long long allDrawn = std::chrono::duration_cast<std::chrono::milliseconds>(OpenAll(back, true) - killed).count();
  for (const Case& c : back) EXPECT_EQ(Picture(terminals[c.id]->screen), before[c.id]) << "terminal " << c.id;
  std::smatch lag;
  const std::string trace = standby->Trace();
  std::regex_search(trace, lag, std::regex("last change from the active (-?[0-9]+) ms before it was lost"));
  std::printf("From the kill to the first terminal drawn again: %lld ms (the promotion answered at %lld ms, "
              "the last change %s ms before the active was lost); all %zu drawn again at %lld ms\n",
              firstDrawn, promoted, lag.size() > 1 ? lag[1].str().c_str() : "?", back.size() + 1, allDrawn);
  // No host hears of a session taken back.
  EXPECT_TRUE(host.FramesFor(300ms).empty());
  // The host asks which sessions live: every one held while the grace runs,
  // all but the dropped ones after it (whose ends it hears first).
  host.SendFrame(0, "T");
  std::set<std::string> live, all, kept;
  for (const Case& c : cases) {
    all.insert(std::to_string(c.id) + "I");
    if (c.back || Persistent(c.id)) kept.insert(std::to_string(c.id) + "I");
  }
  const auto end = Clock::now() + 20s;
  while (live.size() < kept.size() && Clock::now() < end)
    for (const std::string& frame : host.Frames(1, 1000ms)) {
      if (all.count(frame))
        live.insert(frame);
      else
        aside.push_back(frame);
    }
  if (aside.empty())
    while (live.size() < all.size() && Clock::now() < end)
      for (const std::string& frame : host.Frames(1, 1000ms)) live.insert(frame);
  EXPECT_EQ(live, aside.empty() ? all : kept);
  for (const Case& c : cases)
    if (c.back) GoOn(c);

  // The ones not taken back end after the grace: the hosts hear of the
  // non-persistent ones as of dropped sessions, nothing of the others.
  ASSERT_TRUE(standby->WaitForTrace("The failover's grace has ended: 7 sessions were not taken back.", 40000ms));
  std::vector<std::string> ended = aside;
  if (ended.size() < 8) {
    const std::vector<std::string> rest = host.Frames(8 - ended.size(), 20000ms);
    ended.insert(ended.end(), rest.begin(), rest.end());
  }
  const std::vector<std::string> more = host.FramesFor(500ms);
  ended.insert(ended.end(), more.begin(), more.end());
  std::map<int, std::vector<std::string>> told;
  for (const std::string& frame : ended) told[std::stoi(frame)].push_back(frame.substr(3));
  std::map<int, std::vector<std::string>> dropped;
  for (const Case& c : cases)
    if (!c.back && !Persistent(c.id)) dropped[c.id] = {"A", kRestart};
  EXPECT_EQ(told, dropped);
  for (const Case& c : cases)
    if (!c.back && Persistent(c.id)) {
      EXPECT_TRUE(standby->WaitForTrace("TerminalID " + std::to_string(c.id) +
                                        " is persistent: its session stays registered offline."));
    }
  // A persistent one stays: its terminal, back later, gets its screen.
  terminals[229] = Open(*std::find_if(cases.begin(), cases.end(), [](const Case& c) { return c.id == 229; }));
  EXPECT_TRUE(terminals[229]->WaitFor(same(229), 20000ms));
  EXPECT_EQ(Picture(terminals[229]->screen), before[229]);
  EXPECT_TRUE(host.FramesFor(200ms).empty());

  // The old active, started again, follows the new one.
  active = StandbyOf(secondPort, firstPort);
  ASSERT_TRUE(active->WaitForTrace("Received the whole state from the active: 96 sessions.", 20000ms));
  EXPECT_TRUE(standby->WaitForTrace("Standby connected from 127.0.0.1:"));
  EXPECT_EQ(CaughtUp(*active), "0");
  terminals.clear();
  EXPECT_EQ(active->Stop(10000ms), 0);
  EXPECT_EQ(standby->Stop(10000ms), 0);
}

}  // namespace
}  // namespace e2e
