/*
 * Starts a successor process and gives it this server's state over a socket pair, with the event
 * loop driving the steps. Start spawns the child and arms two waits, one for its first message and
 * one for the time limit; Asked then runs HandOver, which saves, sends and blocks until the
 * answer. The methods share child_: above zero means an upgrade is under way and the child is
 * still ours to kill. Fail reports the reason, kills the child and clears the channel, so that
 * Start can be used again.
 */
#include "shell/Upgrade.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/EventLoop.h"
#include "common/Snapshot.h"
#include "common/Trap.h"
#include "shell/UpgradeCommand.h"

extern char** environ;

namespace quillmark {

namespace {
// The successor's end of the channel, in its descriptor table.
constexpr int kChildChannel = 3;

// The two upgrade entries are added after the filter, so an inherited channel entry cannot stand
// beside the new one.
std::vector<std::string> ChildEnvironment(pid_t self) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The watchdog belongs to whichever process is the main one: the
    // successor keeps it from its first moment.
    if (entry.rfind("WATCHDOG_PID=", 0) == 0 || entry.rfind(UpgradeChannel::kVariable, 0) == 0) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(UpgradeChannel::kVariable) + "=" + std::to_string(kChildChannel));
  env.push_back("QUILLMARK_UPGRADE_FROM=" + std::to_string(self));
  return env;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged
// while it is used. The closing nullptr marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}
}  // namespace

Upgrade::Upgrade(ProcessTrace& processTrace, std::vector<std::string> arguments,
                 std::function<Counts(SnapshotWriter&)> save, std::function<void()> succeeded)
    : processTrace_(processTrace),
      arguments_(std::move(arguments)),
      save_(std::move(save)),
      succeeded_(std::move(succeeded)),
      deadline_(EventLoop()) {
  trace_ = processTrace_.CreateObjectTrace("Quillmark", "StayUp");
  error_ = trace_.ErrorObject();
}

// After a successful handover child_ is -1, so this leaves the successor running; during an
// unfinished one it kills the child.
Upgrade::~Upgrade() { EndChild(); }

// The program at the path this one was started from: after a package
// upgrade that is the new build.
std::string Upgrade::Program() const {
  const char* chosen = std::getenv(kProgramVariable);
  if (chosen && *chosen) return chosen;
  char path[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw Error(ErrorNumber::Unexpected, "Cannot find this program's path");
  std::string program(path, static_cast<size_t>(n));
  // Linux adds this suffix to the link once the running file has been unlinked:
  // "/usr/bin/quillmark (deleted)" loses its last 10 characters and names whatever file is there
  // now.
  const std::string_view deleted = " (deleted)";
  if (program.size() > deleted.size() && program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
    program.resize(program.size() - deleted.size());
  return program;
}

void Upgrade::Start() {
  if (Underway()) {
    trace_.WriteTrace(1, "Upgrade", "An upgrade is already under way: the request is ignored.");
    return;
  }
  Trap(error_, "Upgrade", Code::Own, Pass::Off, [&] {
    // channel_ owns `own` once it is made, while childEnd stays a plain number that both paths
    // below must close. If the parent kept it open, the child's exit would not show as a closed
    // channel.
    int own = -1, childEnd = -1;
    UpgradeChannel::Pair(own, childEnd);
    channel_ = std::make_unique<UpgradeChannel>(own);
    started_ = std::chrono::steady_clock::now();
    try {
      Spawn(childEnd);
    } catch (...) {
      ::close(childEnd);
      channel_.reset();
      // There is no child to end yet, so the waiting command is told here and not through Fail.
      TellUpgradeOutcome(::getpid(), "FAILED the successor could not be started");
      throw;
    }
    ::close(childEnd);
    trace_.WriteTrace(1, "Upgrade", "Upgrade to PID ", child_, " started.");
    WaitForHello();
  });
}

void Upgrade::Spawn(int childEnd) {
  const std::string program = Program();
  std::vector<std::string> argv = arguments_;
  if (argv.empty()) argv.push_back(program);
  argv[0] = program;
  std::vector<std::string> env = ChildEnvironment(::getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate at 3 lacks the close-on-exec flag that Pair set, so it survives into the new
  // program. Closing from 4 up must come second, as childEnd may itself be among those.
  posix_spawn_file_actions_adddup2(&actions, childEnd, kChildChannel);
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildChannel + 1);
  // The child starts with the default signal mask and handlers.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A signal mask and ignored signals both outlive an exec, so they are reset explicitly.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv and env must not change until posix_spawn returns, as these arrays point into them.
  std::vector<char*> args = Pointers(argv), envp = Pointers(env);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (failed != 0)
    throw Error(ErrorNumber::Unexpected, "The upgrade could not start " + program + ": " + std::strerror(failed));
  child_ = pid;
}

void Upgrade::WaitForHello() {
  // The stream descriptor gets a duplicate because it closes what it holds, and channel_ closes
  // the original itself.
  readable_ = std::make_unique<asio::posix::stream_descriptor>(EventLoop(), ::dup(channel_->Descriptor()));
  // This fires once, for a message or for the child closing its end; Asked tells the two apart.
  readable_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    if (!ec) Asked();
  });
  deadline_.expires_after(kReadyWithin);
  // A timer that expired while HandOver blocked the loop arrives without an error code; Underway
  // is false by then, so a finished upgrade is not failed afterwards.
  deadline_.async_wait([this](const asio::error_code& ec) {
    if (!ec && Underway()) Fail("PID " + std::to_string(child_) + " was not ready within 10 s");
  });
}

// The successor is up and asks for the state: from here to its ready the
// loop pauses, so nothing changes after the snapshot is taken.
void Upgrade::Asked() {
  Trap(error_, "Upgrade", Code::Own, Pass::Off, [&] {
    std::string text;
    std::vector<int> unexpected;
    const bool got = channel_->Receive(text, unexpected, std::chrono::milliseconds(0));
    for (int fd : unexpected) ::close(fd);
    if (!got) return Fail("PID " + std::to_string(child_) + " ended before it was ready");
    if (text != "HELLO") return Fail("PID " + std::to_string(child_) + " said '" + text + "'");
    // An error from saving or sending has to reach Fail, or the child would linger until the
    // deadline.
    try {
      HandOver();
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  });
}

void Upgrade::HandOver() {
  // Taken before save_, so that the pause the successor measures includes the time spent saving.
  const auto paused = std::chrono::steady_clock::now();
  SnapshotWriter out;
  const Counts counts = save_(out);
  const int file = SnapshotFile(out.Data());
  const std::vector<int>& descriptors = out.Descriptors();
  // Rounds up, and gives 0 for no descriptors: 600 make (600 + 249) / 250 = 3 messages, of 250,
  // 250 and 100. The successor learns the number from the first message.
  const size_t batches = (descriptors.size() + UpgradeChannel::kDescriptorsPerMessage - 1) /
                         UpgradeChannel::kDescriptorsPerMessage;
  // The steady clock has the same origin for both processes on one Linux system, so the successor
  // can compare this number with its own clock.
  const auto pausedAt = std::chrono::duration_cast<std::chrono::microseconds>(paused.time_since_epoch()).count();
  try {
    channel_->Send("SNAPSHOT " + std::to_string(batches) + " " + std::to_string(pausedAt), {file});
    for (size_t i = 0; i < descriptors.size(); i += UpgradeChannel::kDescriptorsPerMessage) {
      const auto last = std::min(descriptors.size(), i + UpgradeChannel::kDescriptorsPerMessage);
      channel_->Send("FDS", std::vector<int>(descriptors.begin() + static_cast<long>(i),
                                             descriptors.begin() + static_cast<long>(last)));
    }
  } catch (...) {
    ::close(file);
    throw;
  }
  ::close(file);
  // The limit runs from Start, not from here: if 3 s have gone, 7 s are left. A spent limit
  // becomes 0, which still picks up an answer that has already arrived.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + kReadyWithin -
                                                                          std::chrono::steady_clock::now());
  std::string answer;
  std::vector<int> unexpected;
  const bool got = channel_->Receive(answer, unexpected, std::max(left, std::chrono::milliseconds(0)));
  for (int fd : unexpected) ::close(fd);
  const std::string who = "PID " + std::to_string(child_);
  if (!got) {
    const bool alive = ::kill(child_, 0) == 0;
    return Fail(alive ? who + " was not ready within 10 s" : who + " ended before it was ready");
  }
  if (answer.rfind("REFUSED ", 0) == 0) return Fail(who + " refused the snapshot: " + answer.substr(8));
  if (answer != "READY") return Fail(who + " said '" + answer + "'");
  trace_.WriteTrace(1, "Upgrade", "Handed over ", counts.sessions, " sessions, ", counts.terminalLinks,
                    " terminal links and ", counts.hostLinks, " host links.");
  TellUpgradeOutcome(::getpid(), "OK " + std::to_string(child_));
  // Cleared before succeeded_ runs, because EndChild, also called by the destructor, would
  // otherwise kill the new server.
  child_ = -1;  // it runs on, as the server
  succeeded_();
}

void Upgrade::Fail(const std::string& why) {
  error_.Capture(Error(ErrorNumber::Unexpected, "The upgrade failed: " + why + ". This process goes on serving."));
  error_.Report(false, 1, static_cast<int>(ErrorNumber::Unexpected), "Upgrade");
  TellUpgradeOutcome(::getpid(), "FAILED " + why);
  EndChild();
}

void Upgrade::EndChild() {
  deadline_.cancel();
  if (readable_) {
    asio::error_code ignored;
    // The overload with an error code does not throw, which matters because the destructor comes
    // through here.
    readable_->close(ignored);
    readable_.reset();
  }
  channel_.reset();
  // The check also guards the kill below: a PID of -1 would signal every process this one may
  // signal.
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  int status = 0;
  // Reaping leaves no zombie. Until it is done the PID cannot be given to another process, so the
  // kill above can only hit our child.
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

}  // namespace quillmark
