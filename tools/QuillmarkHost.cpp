// quillmark-host: a host console for integrators. Sends frames typed as
// "<terminal number> <data>" (data in the printable escape form) to the base
// port and prints every frame the server sends, decoded.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <string>

#include "HostLink.h"
#include "common/modGlobal.h"

using namespace quillmark::tools;
using Clock = std::chrono::steady_clock;

namespace {

const char kUsage[] =
    "Usage: quillmark-host [options] < commands\n"
    "\n"
    "Connects to the Quillmark base port, sends one frame for every input line\n"
    "and prints every frame the server sends, decoded.\n"
    "\n"
    "Input lines: <terminal number> <data>, the data in the printable escape\n"
    "form (%ddd for any character, %% for %); the space is optional, so\n"
    "\"0T\" and \"0 T\" are the same. Empty lines and lines starting with \"//\"\n"
    "are skipped. Examples: 0T   5 Hd0f0005Hello   5 Hu0%0052ABC\n"
    "\n"
    "Output: \"> \" and each sent line (only when the input is not a terminal),\n"
    "\"< \", the terminal number, the data in escape form, \" -- \" and a reading.\n"
    "\n"
    "  -a, --address ADDR  server address (default 127.0.0.1)\n"
    "  -p, --port PORT     base port (default 7001)\n"
    "  -b, --from ADDR     local address to connect from (one host per address)\n"
    "  -w, --wait MS       at end of input, wait this long for replies, then\n"
    "                      exit (default 500; -1: until the server closes)\n"
    "  --restart TEXT      the server's restart message (default RF%2530)\n"
    "  --no-sync           send lines at once instead of one after the other\n"
    "  -h, --help          print this text and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "After each line the console sends a ping (0*) and reads the next line only\n"
    "once its answer is in, so the replies to a line are printed before the\n"
    "next line is sent. These pings and their answers are not printed.\n";

std::string Quote(std::string_view raw) {
  std::string quoted = "\"";
  quoted.append(Printable(raw)).push_back('"');
  return quoted;
}

// An empty list is a valid reply in which no field changed, so it is worded differently from text
// that does not parse.
std::string Touched(std::string_view text) {
  auto values = ParseFieldValues(text);
  if (!values) return "touched values malformed: " + Quote(text);
  if (values->empty()) return "no touched fields";
  std::string out = "touched:";
  for (size_t i = 0; i < values->size(); ++i)
    out += (i ? ", field " : " field ") + std::to_string((*values)[i].id) + " = " +
           Quote((*values)[i].value);
  return out;
}

// "/" is the digit form of -1, one below "0".
std::string FieldName(char digit) {
  return digit == '/' ? "no current field" : "field " + std::to_string(Number(digit));
}

// One line saying what a frame means.
std::string Reading(const Frame& f, const std::string& restart) {
  const std::string& d = f.data;
  if (f.terminal == 0) {
    if (d == "P") return "base: enabled (answer to E)";
    if (d == "S") return "base: polling started (answer to S)";
    if (d == "Z0*") return "base: ping answer (to *, or to T when no terminal is up)";
    return "base: unknown message";
  }
  if (d.empty()) return "empty reply (W refused while a prompt is shown)";
  if (d == "I") return "terminal up: new or restarted session (also the answer to T and A)";
  if (d == "A") return "aborted: the session ended";
  // Must come before the "RF" test: the default restart text has the same shape and would read as
  // function key 205 in field 0.
  if (d == restart) return "restart message: the session ended, set the terminal up again";
  if (d == "R!5m00X\xEC@0") return "parameters: first reply to !";
  if (d == "H0") return "parameters: second reply to !";
  if (d.rfind("RF", 0) == 0 && d.size() >= 4) {
    // For "RF02=22cd" the key is 0, the current field is 2 and the rest reads as field 2 = "cd".
    int key = Number(d[2]);
    std::string name = key == 0 ? "Enter (function key 0)" : "function key " + std::to_string(key);
    return name + " in " + FieldName(d[3]) + "; " + Touched(std::string_view(d).substr(4));
  }
  if (d.rfind("R%", 0) == 0 && d.size() >= 3)
    return "transmit on entry, leaving " + FieldName(d[2]) + "; " +
           Touched(std::string_view(d).substr(3));
  if (d.rfind("R?", 0) == 0 && d.size() >= 3) {
    int length = Number(d[2]);
    std::string answer = d.substr(3);
    std::string out = "prompt answer " + Quote(answer);
    // The answer is everything after the length digit, so a digit that disagrees is reported and
    // the text is still shown in full.
    if (length != static_cast<int>(answer.size()))
      out += " (length digit says " + std::to_string(length) + ")";
    return out;
  }
  if (d[0] == '=') {
    // A field reply carries exactly one value; a run of several falls through to the unknown
    // message.
    auto values = ParseFieldValues(d);
    if (values && values->size() == 1)
      return "field reply (to R, r or m): field " + std::to_string(values->front().id) + " = " +
             Quote(values->front().value);
  }
  return "unknown message";
}

// The help text in kUsage repeats these defaults, so change both together.
struct Options {
  std::string address = "127.0.0.1";
  int port = 7001;
  std::string from;
  int waitMs = 500;
  // The literal is split because a hex escape takes every hex digit that follows, and the "0"
  // would become part of it.
  std::string restart = "RF\xFD" "0";
  bool sync = true;
};

// Accepts -1 because the wait option uses it for no limit; a port of -1 gets through here and is
// refused by HostLink. The upper bound keeps the value within int. Empty text needs its own test,
// since strtol reports no error for it.
bool ToInt(const std::string& text, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < -1 || v > 1000000000) return false;
  out = static_cast<int>(v);
  return true;
}

// What an answer from the base will be, for frames sent in order; the
// answers come back in the same order.
enum class Expect { UserPing, UserTime, SyncPing };

// Runs input and connection from one poll loop in a single thread. With sync on, each sent line is
// followed by a ping, and syncOpen_ holds back further input until Handle sees the answer. expect_
// lists the answers due from the base in sending order, which is how a ping of the console's own
// is told from one the user typed.
class Console {
 public:
  // A terminal already shows what is typed, so lines are echoed only for piped or redirected
  // input.
  Console(const Options& o, HostLink& link) : o_(o), link_(link), echo_(!::isatty(0)) {}

  // Returns 0 when the final wait is over or the server closes after the end of input, and 1 when
  // the server closes while input is still open.
  int Run() {
    std::string input;
    bool inputOpen = true;
    bool ending = false;
    Clock::time_point syncDeadline{}, endDeadline{};
    for (;;) {
      // Lines are taken from the input only when no sync ping is open.
      while (!syncOpen_) {
        std::string line;
        // One read may bring several lines or part of one. Complete lines are taken until a ping
        // opens; without sync, all of them go out in this loop.
        size_t nl = input.find('\n');
        if (nl != std::string::npos) {
          line = input.substr(0, nl);
          input.erase(0, nl + 1);
        } else if (!inputOpen && !input.empty()) {
          line.swap(input);  // a last line without a line end
        } else {
          break;
        }
        if (SendLine(line)) syncDeadline = Clock::now() + std::chrono::seconds(5);
      }
      // The end deadline is set once, after the last ping is settled, so replies that arrive
      // during the wait do not extend it.
      if (!inputOpen && !syncOpen_ && !ending) {
        ending = true;
        endDeadline = Clock::now() + std::chrono::milliseconds(o_.waitMs < 0 ? 0 : o_.waitMs);
      }
      int timeout = -1;
      auto now = Clock::now();
      // An open ping limits the wait even after the end of input. With a wait of -1 and no ping
      // open, the timeout stays -1 and the loop runs until the server closes.
      if (syncOpen_) {
        timeout = Millis(syncDeadline - now);
      } else if (!inputOpen && o_.waitMs >= 0) {
        timeout = Millis(endDeadline - now);
        if (timeout == 0) return 0;
      }
      pollfd fds[2] = {{link_.Fd(), POLLIN, 0}, {0, POLLIN, 0}};
      // Input is the second entry so that a count of 1 leaves it out. At end of input it would
      // stay ready and make the loop spin; during a ping its lines must wait.
      nfds_t count = inputOpen && !syncOpen_ ? 2 : 1;
      int r = ::poll(fds, count, timeout);
      if (r < 0 && errno == EINTR) continue;
      // A missing answer does not end the program: the open ping and all expected answers are
      // dropped, and the next line is sent.
      if (r == 0 && syncOpen_) {
        std::cerr << "quillmark-host: no answer from the server within 5 s\n";
        syncOpen_ = false;
        expect_.clear();
        continue;
      }
      // Any event counts, so a hang-up or error is noticed too. All frames are drained here
      // because those already in the link's buffer would not wake poll again.
      if (fds[0].revents) {
        while (auto frame = link_.Receive(0)) Handle(*frame);
        if (link_.Closed()) {
          std::cout.flush();
          std::cerr << "quillmark-host: the server closed the connection\n";
          return inputOpen ? 1 : 0;
        }
      }
      if (count == 2 && fds[1].revents) {
        char chunk[4096];
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          inputOpen = false;
        else
          input.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  // Never negative, because poll takes a negative timeout as no limit. Fractions are cut, so less
  // than a millisecond left counts as none.
  static int Millis(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  }

  // Sends one input line; true when a sync ping was sent after it.
  bool SendLine(std::string line) {
    // Accepts input with CR LF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.rfind("//", 0) == 0) return false;
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // Nine digits always fit an int, so stoi below cannot overflow.
    if (digits == 0 || digits > 9) {
      std::cerr << "quillmark-host: skipped, no terminal number in front: " << line << "\n";
      return false;
    }
    int terminal = std::stoi(line.substr(0, digits));
    std::string data = line.substr(digits);
    // Only one space is dropped; "5  x" sends " x".
    if (!data.empty() && data[0] == ' ') data.erase(0, 1);
    // Decoded before the check below, so a frame end typed as "%255%239" is found too.
    data = quillmark::DecodeEscapes(data);
    if (data.find("\xFF\xEF") != std::string::npos)
      std::cerr << "quillmark-host: warning: the data holds the frame end 0xFF 0xEF\n";
    if (echo_) std::cout << "> " << terminal << " " << Printable(data) << "\n" << std::flush;
    // Queued ahead of the sync ping, in the order the frames go out. For the line "0*" two "Z0*"
    // answers come back: the first is printed as the user's, the second is hidden and opens the
    // input again.
    if (terminal == 0 && !data.empty() && data[0] == '*') expect_.push_back(Expect::UserPing);
    if (terminal == 0 && !data.empty() && data[0] == 'T') expect_.push_back(Expect::UserTime);
    link_.Send(terminal, data);
    if (!o_.sync) return false;
    expect_.push_back(Expect::SyncPing);
    link_.Send(0, "*");
    syncOpen_ = true;
    return true;
  }

  void Handle(const Frame& f) {
    if (!expect_.empty()) {
      if (f.terminal == 0 && f.data == "Z0*") {
        // The answer belongs to the oldest entry. Only a sync ping returns early; the answer to a
        // user's "*", or to "T" with no terminal up, goes on to be printed.
        Expect e = expect_.front();
        expect_.pop_front();
        if (e == Expect::SyncPing) {
          syncOpen_ = false;
          return;
        }
      } else if (f.terminal > 0 && f.data == "I" && expect_.front() == Expect::UserTime) {
        // Left in the queue, this entry would take the sync ping's "Z0*", and the input would stay
        // held until the 5 s timeout. Only the first "I" removes it; those of further sessions
        // find another entry in front and are just printed.
        expect_.pop_front();  // "T" is answered with the sessions, not "Z0*"
      }
    }
    std::cout << "< " << f.terminal << " " << Printable(f.data) << " -- " << Reading(f, o_.restart)
              << "\n"
              << std::flush;
  }

  // Both are references, so the options and the link must outlive the console; main keeps them in
  // scope during Run.
  const Options& o_;
  HostLink& link_;
  bool echo_;
  bool syncOpen_ = false;
  std::deque<Expect> expect_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "quillmark-host: " << a << " needs a value\n";
        std::exit(2);
      }
      out = argv[++i];
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << "quillmark-host " << QUILLMARK_VERSION << "\n";
      return 0;
    } else if (a == "-a" || a == "--address") {
      value(o.address);
    } else if (a == "-b" || a == "--from") {
      value(o.from);
    } else if (a == "-p" || a == "--port") {
      value(v);
      if (!ToInt(v, o.port)) {
        std::cerr << "quillmark-host: not a port: " << v << "\n";
        return 2;
      }
    } else if (a == "-w" || a == "--wait") {
      value(v);
      if (!ToInt(v, o.waitMs)) {
        std::cerr << "quillmark-host: not a wait in milliseconds: " << v << "\n";
        return 2;
      }
    } else if (a == "--restart") {
      value(v);
      // Decoded to raw bytes because Reading compares it with the data as received.
      o.restart = quillmark::DecodeEscapes(v);
    } else if (a == "--no-sync") {
      o.sync = false;
    } else {
      std::cerr << "quillmark-host: unknown option " << a << " (see --help)\n";
      return 2;
    }
  }
  try {
    HostLink link(o.address, o.port, o.from);
    // The result of Run becomes the exit status. A connection that cannot be made gives 1, bad
    // options give 2.
    return Console(o, link).Run();
  } catch (const std::exception& e) {
    std::cerr << "quillmark-host: " << e.what() << "\n";
    return 1;
  }
}
