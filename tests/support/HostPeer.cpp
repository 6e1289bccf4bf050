/*
 * Builds a real host link over loopback and a terminal session on top of it, all driven from the
 * test's own thread. A command string goes straight into the terminal through Run; its replies
 * leave through the Host and come back from the peer socket in Frames, and Replies then cuts off
 * the terminal number. Socket work moves when the shared event loop is polled, so Frames must poll
 * before it reads. Build discards what setting up the session drew and traced, so a test starts
 * with an empty record.
 */
#include "support/HostPeer.h"

#include <poll.h>

#include "common/Asio.h"

#include "common/EventLoop.h"

namespace quillmark::testing {

namespace {
// Two bytes long, which is why the search in Frames resumes at end + 2.
constexpr std::string_view kTerminator("\xFF\xEF", 2);
}

HostPeer::HostPeer(ProcessTrace* processTrace, const ObjectTrace& objectTrace, Base* base)
    : peer_(EventLoop()) {
  // Port 0 lets the system choose a free port. The listening socket queues the connection, so
  // connect can return before accept is called on the same thread.
  asio::ip::tcp::acceptor acceptor(EventLoop(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  peer_.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  host_ = std::make_shared<quillmark::Host>();
  host_->Initialize(processTrace, objectTrace, std::move(accepted), base);
}

HostPeer::~HostPeer() {
  host_->Terminate();
  asio::error_code ignored;
  peer_.close(ignored);
}

std::vector<std::string> HostPeer::Frames(int waitMs) {
  // Sends leave when the loop runs the link's write.
  EventLoop().restart();
  // Without the restart, a loop that had earlier run out of work would return at once and leave
  // the write unsent.
  EventLoop().poll();
  pollfd fd{peer_.native_handle(), POLLIN, 0};
  int timeout = waitMs;
  while (::poll(&fd, 1, timeout) > 0 && (fd.revents & POLLIN)) {
    char buffer[4096];
    asio::error_code ec;
    const size_t n = peer_.read_some(asio::buffer(buffer), ec);
    // An error or a closed connection ends the reading, but bytes already received are still split
    // into frames.
    if (ec || n == 0) break;
    received_.append(buffer, n);
    timeout = 5;  // the rest of what was sent follows at once
  }
  std::vector<std::string> frames;
  size_t start = 0;
  for (size_t end; (end = received_.find(kTerminator, start)) != std::string::npos; start = end + 2)
    frames.push_back(received_.substr(start, end - start));
  // An unfinished frame stays for the next call: "10A", terminator, "10B" returns "10A" and keeps
  // "10B".
  received_.erase(0, start);
  return frames;
}

TerminalFixture::TerminalFixture() {
  process.AddSink(sink);
  // The settings' defaults.
  config.TelnetPort = 23;
  config.BasePort = 7001;
  config.Password = "*";
  config.Entry = ".";
  config.UpperCase = false;
  config.LockH = "LOCK-H";
  config.NoAccess = "NO ACCESS ALLOWED";
  config.RestartTerminalMsg = "RF\xFD" "0";
  config.SessionInactivityTimeout = 30;
  // Terminal 10 falls in the range 10 to 19 and so gets the 16 rows and 40 columns that kRows and
  // kCols repeat.
  config.AddMapValue("127.0.0.10,127.0.0.19,10,19,False,16,40,VT220");
  config.AddMapValue("127.0.0.20,127.0.0.20,20,20,False,16,40,VT220,True");
  base.Initialize(&process, root, &config, &registry);
  host = std::make_unique<HostPeer>(&process, root, &base);
  Build(kID);
}

void TerminalFixture::Build(int32_t id) {
  if (term) term->Terminate();
  term = std::make_unique<Terminal>();
  term->Initialize(&process, root, &config, id);
  term->Client(&client);
  client.SetTerminal(term.get());
  term->Initialized();
  term->Host(host->Link());
  term->CommitOutput();
  // Clears the recorded bytes but not the emulator, whose picture stays as the setup left it.
  client.TakeCommitted();
  sink->Clear();
}

TerminalFixture::~TerminalFixture() {
  term->Terminate();
  term.reset();
  host.reset();
  // Lets the closed sockets' completions run and find nothing.
  EventLoop().restart();
  EventLoop().poll();
}

bool TerminalFixture::Run(std::string_view text) {
  try {
    term->ParseHost(text);
    return true;
  } catch (const std::exception&) {
    // The exception is swallowed so that a test can go on to check the reports and the state left
    // behind.
    return false;
  }
}

std::vector<std::string> TerminalFixture::Replies(int waitMs) {
  std::vector<std::string> out;
  const std::string prefix = std::to_string(term->ID());
  for (std::string& frame : host->Frames(waitMs)) {
    EXPECT_EQ(frame.substr(0, prefix.size()), prefix) << frame;
    out.push_back(frame.substr(prefix.size()));
  }
  return out;
}

void TerminalFixture::Type(std::string_view keys) {
  for (size_t i = 0; i < keys.size(); ++i) term->KeyPress(keys.substr(i, 1));
  client.Commit();
}

std::vector<std::string> TerminalFixture::Reports() const {
  std::vector<std::string> out;
  for (const auto& l : sink->Lines())
    if (l.level == 'E') out.push_back(l.source + ": " + l.message);
  return out;
}

std::vector<std::string> TerminalFixture::ReportSources() const {
  std::vector<std::string> out;
  for (const auto& l : sink->Lines())
    if (l.level == 'E') out.push_back(l.source);
  return out;
}

std::vector<std::string> TerminalFixture::Lines(char level, std::string_view source) const {
  std::vector<std::string> out;
  for (const auto& l : sink->Lines())
    if (l.level == level && l.source == source) out.push_back(l.message);
  return out;
}

bool TerminalFixture::AnyLineContains(std::string_view part) const {
  for (const auto& l : sink->Lines())
    if (l.text.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace quillmark::testing
