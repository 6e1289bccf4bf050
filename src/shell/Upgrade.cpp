/*
 * Runs the serving process's side of a live upgrade: it starts the successor with one end of a
 * channel, hands the state over when asked, and gives way once the answer is ready. Start spawns
 * the child and sets three waits on the event loop: a message, the child's exit and a deadline.
 * The message leads through Asked to HandOver, which blocks the loop until the child answers or
 * its time runs out. A failure from then on goes through Fail, which tells the waiters and kills
 * the child, and this process serves on. child_ says whether there is a child to end: it is -1
 * once the child is reaped or has taken over.
 */
#include "shell/Upgrade.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/EventLoop.h"
#include "common/Snapshot.h"
#include "common/Trap.h"

extern char** environ;

namespace quillmark {

namespace {
// The successor's end of the channel, in its descriptor table.
constexpr int kChildChannel = 3;

std::vector<std::string> ChildEnvironment(pid_t self) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The watchdog belongs to whichever process is the main one: the
    // successor keeps it from its first moment.
    if (entry.rfind("WATCHDOG_PID=", 0) == 0 || entry.rfind(UpgradeChannel::kChannelVariable, 0) == 0 ||
        entry.rfind(UpgradeChannel::kPredecessorVariable, 0) == 0)
      continue;
    env.emplace_back(entry);
  }
  // Added after the loop has dropped older entries of these names: getenv takes the first match,
  // so a stale one would win.
  env.push_back(std::string(UpgradeChannel::kChannelVariable) + "=" + std::to_string(kChildChannel));
  env.push_back(std::string(UpgradeChannel::kPredecessorVariable) + "=" + std::to_string(self));
  return env;
}

// How a process ended, from its wait status.
std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

// One decimal: 12500 ms gives "12.5".
std::string Seconds(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(wait.count()) / 1000);
  return text;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// The closing null marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}
}  // namespace

Upgrade::Upgrade(ProcessTrace& processTrace, std::vector<std::string> arguments,
                 std::function<HandOverCount(SnapshotWriter&)> save, std::function<void()> succeeded)
    : processTrace_(processTrace),
      arguments_(std::move(arguments)),
      save_(std::move(save)),
      succeeded_(std::move(succeeded)),
      deadline_(EventLoop()) {
  trace_ = processTrace_.CreateObjectTrace("Quillmark", "StayUp");
  error_ = trace_.ErrorObject();
}

// An upgrade still under way ends with this object. After a hand-over child_ is -1, so the
// successor is left running.
Upgrade::~Upgrade() { EndChild(); }

// Multiplied before it is divided, so that part of a MiB counts too: 1,572,864 bytes are 1.5 MiB
// and add one and a half times kReadyPerMiB to kReadyWithin.
std::chrono::milliseconds Upgrade::ReadyWithin(size_t snapshotBytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  return kReadyWithin + std::chrono::milliseconds(kReadyPerMiB.count() * static_cast<int64_t>(snapshotBytes) /
                                                  static_cast<int64_t>(kMiB));
}

// The program at the path this one was started from: after a package
// upgrade that is the new build.
std::string Upgrade::Program() const {
  const char* chosen = std::getenv(kProgramVariable);
  if (chosen && *chosen) return chosen;
  char path[4096];
  // readlink writes no terminator: the length it returns bounds the string.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw Error(ErrorNumber::Unexpected, "Cannot find this program's path");
  std::string program(path, static_cast<size_t>(n));
  // Linux adds this to the link's text once the running file has been removed or replaced. Without
  // it the path names the file that now stands there.
  const std::string_view deleted = " (deleted)";
  if (program.size() > deleted.size() && program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
    program.resize(program.size() - deleted.size());
  return program;
}

void Upgrade::Start(UpgradeWaiter waiter) {
  // Joined before the check, so that a request made during an attempt still hears how that attempt
  // ends.
  waiters_.push_back(waiter);
  if (Underway()) {
    trace_.WriteTrace(1, "Upgrade", "An upgrade is already under way: the request is ignored.");
    return;
  }
  Trap(error_, "Upgrade", Code::Own, Pass::Off, [&] {
    int own = -1, childEnd = -1;
    // This process closes its copy of childEnd whether or not the spawn works: while a copy is
    // open here, the child's exit would not show as the end of the channel.
    UpgradeChannel::Pair(own, childEnd);
    channel_ = std::make_unique<UpgradeChannel>(own);
    try {
      Spawn(childEnd);
    } catch (...) {
      ::close(childEnd);
      // Spawn can also throw with the child already running, when its pidfd cannot be opened; the
      // child is then killed and reaped here.
      EndChild();
      throw;
    }
    ::close(childEnd);
    trace_.WriteTrace(1, "Upgrade", "Upgrade to PID ", child_, " started.");
    WaitForAsking();
  });
  // A start that failed above never reached the waits that call Fail, so its waiters are told
  // here.
  if (!Underway()) Tell(UpgradeOutcome::Failed("the successor could not be started"));
}

void Upgrade::Spawn(int childEnd) {
  const std::string program = Program();
  std::vector<std::string> argv = arguments_;
  if (argv.empty()) argv.push_back(program);
  argv[0] = program;
  std::vector<std::string> env = ChildEnvironment(::getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child is left with descriptors 0 to 3 at most: closing from 4 up keeps this process's
  // listeners and connections out of it until they are sent over the channel.
  posix_spawn_file_actions_adddup2(&actions, childEnd, kChildChannel);
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildChannel + 1);
  // The child starts with the default signal mask and handlers.
  posix_spawnattr_t attributes;
  // Blocked and ignored signals stay so across an exec, hence both sets. They take effect through
  // the flags set below.
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args = Pointers(argv), envp = Pointers(env);
  pid_t pid = -1;
  // posix_spawn returns its error number and need not set errno, so the message is made from
  // `failed`.
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0)
    throw Error(ErrorNumber::Unexpected, "The upgrade could not start " + program + ": " + std::strerror(failed));
  // Set before the pidfd is opened, so that EndChild finds the child if that fails.
  child_ = pid;
  // The child is not reaped before EndChild, so its PID stays its own.
  childProcess_ = ::pidfd_open(pid, 0);
  if (childProcess_ < 0)
    throw Error(ErrorNumber::Unexpected, std::string("Cannot watch the successor: ") + std::strerror(errno));
  channel_->WatchPeer(childProcess_);
}

// Until the child asks, this process serves on; a child that ends is
// reported at once.
void Upgrade::WaitForAsking() {
  // A completion queued before a failure ended this attempt must not act
  // on the next one.
  const uint64_t attempt = ++attempt_;
  // The number is captured by value: a handler of attempt 4 that runs during attempt 5 finds 4
  // against 5 and does nothing.
  const auto current = [this, attempt] { return attempt == attempt_ && Underway(); };
  // A stream_descriptor closes what it holds, so each watcher gets a duplicate, and channel_ and
  // childProcess_ keep their own.
  readable_ = std::make_unique<asio::posix::stream_descriptor>(EventLoop(), ::dup(channel_->Descriptor()));
  readable_->async_wait(asio::posix::stream_descriptor::wait_read, [this, current](const asio::error_code& ec) {
    if (!ec && current()) Asked();
  });
  // A pidfd becomes readable when its process ends.
  ended_ = std::make_unique<asio::posix::stream_descriptor>(EventLoop(), ::dup(childProcess_));
  ended_->async_wait(asio::posix::stream_descriptor::wait_read, [this, current](const asio::error_code& ec) {
    if (!ec && current()) Fail(Ended());
  });
  deadline_.expires_after(kAskWithin);
  deadline_.async_wait([this, current](const asio::error_code& ec) {
    if (!ec && current())
      Fail("PID " + std::to_string(child_) + " was not ready within " + std::to_string(kAskWithin.count()) + " s");
  });
}

// The successor is up and asks for the state: from here to its ready the
// loop pauses, so nothing changes after the snapshot is taken.
void Upgrade::Asked() {
  Trap(error_, "Upgrade", Code::Own, Pass::Off, [&] {
    // One that has ended asks for nothing, whatever it sent before.
    pollfd exited{childProcess_, POLLIN, 0};
    if (::poll(&exited, 1, 0) > 0) return Fail(Ended());
    UpgradeMessage asked;
    std::vector<int> unexpected;
    // The wait has already reported the channel readable, so there is nothing to wait for, and the
    // loop is not held up.
    const auto got = channel_->Receive(asked, unexpected, std::chrono::milliseconds(0));
    for (int fd : unexpected) ::close(fd);
    if (got != UpgradeChannel::Received::Message) return Fail(Ended());
    if (asked.kind != UpgradeMessage::Kind::Hello)
      return Fail("PID " + std::to_string(child_) + " said '" + asked.Encode() + "'");
    // Caught here and not left to the Trap, because Fail also tells the waiters and ends the
    // child.
    try {
      HandOver();
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  });
}

// Runs inside one event-loop handler and blocks there, which is what keeps the state still. The
// child receives duplicates of the descriptors, so after a failure this process still has its own
// to serve with.
void Upgrade::HandOver() {
  // Taken before the save, so that the time spent on the snapshot counts as part of the pause.
  const auto paused = std::chrono::steady_clock::now();
  SnapshotWriter out;
  const HandOverCount counts = save_(out);
  const int file = SnapshotFile(out.Data());
  const std::vector<int>& descriptors = out.Descriptors();
  // Rounded up to the number of messages the loop below sends, since the successor reads exactly
  // that many. At 100 a message, 250 descriptors would make 3 batches, and none would make 0.
  const size_t batches = (descriptors.size() + UpgradeChannel::kDescriptorsPerMessage - 1) /
                         UpgradeChannel::kDescriptorsPerMessage;
  const auto pausedAt = std::chrono::duration_cast<std::chrono::microseconds>(paused.time_since_epoch()).count();
  try {
    channel_->Send(UpgradeMessage::Snapshot(batches, pausedAt), {file});
    for (size_t i = 0; i < descriptors.size(); i += UpgradeChannel::kDescriptorsPerMessage) {
      const auto last = std::min(descriptors.size(), i + UpgradeChannel::kDescriptorsPerMessage);
      channel_->Send(UpgradeMessage::Descriptors(), std::vector<int>(descriptors.begin() + static_cast<long>(i),
                                                                     descriptors.begin() + static_cast<long>(last)));
    }
  } catch (...) {
    ::close(file);
    throw;
  }
  ::close(file);
  const std::chrono::milliseconds within = ReadyWithin(out.Data().size());
  trace_.WriteTrace(2, "Upgrade", "The snapshot of ", out.Data().size(), " bytes and ", descriptors.size(),
                    " descriptors is sent: PID ", child_, " has ", Seconds(within), " s to be ready.");
  // Saving and sending have used up part of the time: of 10 s allowed with 3 s gone, 7 s are left.
  // A negative rest is raised to zero for the wait.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(paused + within - std::chrono::steady_clock::now());
  UpgradeMessage answer;
  std::vector<int> unexpected;
  const auto got = channel_->Receive(answer, unexpected, std::max(left, std::chrono::milliseconds(0)));
  for (int fd : unexpected) ::close(fd);
  const std::string who = "PID " + std::to_string(child_);
  if (got == UpgradeChannel::Received::Ended) return Fail(Ended());
  if (got == UpgradeChannel::Received::TimedOut)
    return Fail(who + " was not ready within " + Seconds(within) + " s of the snapshot");
  if (answer.kind == UpgradeMessage::Kind::Refused) return Fail(who + " refused the snapshot: " + answer.text);
  if (answer.kind != UpgradeMessage::Kind::Ready) return Fail(who + " said '" + answer.Encode() + "'");
  trace_.WriteTrace(1, "Upgrade", "Handed over ", counts.sessions, " sessions, ", counts.terminalLinks,
                    " terminal links and ", counts.hostLinks, " host links.");
  // The outcome needs the PID, so it goes out before child_ is cleared. Clearing comes before
  // succeeded_, so that a destructor run during shutdown does not kill the process that now
  // serves.
  Tell(UpgradeOutcome::TakenOver(child_));
  child_ = -1;  // it runs on, as the server
  succeeded_();
}

std::string Upgrade::Ended() {
  const std::string who = "PID " + std::to_string(child_);
  // Its end of the channel closes as it exits: the exit itself follows at once.
  pollfd exited{childProcess_, POLLIN, 0};
  // A child that has closed the channel but still runs after 200 ms is not waited for here: child_
  // stays set, and EndChild kills it.
  if (::poll(&exited, 1, 200) <= 0) return who + " closed the channel before it was ready";
  int status = 0;
  pid_t reaped;
  do reaped = ::waitpid(child_, &status, 0);
  while (reaped < 0 && errno == EINTR);
  if (reaped != child_) return who + " ended before it was ready";
  // Once reaped, the PID may be given to another process, so EndChild must not signal it.
  child_ = -1;
  return who + " ended before it was ready (" + HowItEnded(status) + ")";
}

// The waiters hear of the failure before EndChild, which blocks until the killed child is reaped.
void Upgrade::Fail(const std::string& why) {
  error_.Capture(Error(ErrorNumber::Unexpected, "The upgrade failed: " + why + ". This process goes on serving."));
  error_.Report(false, 1, static_cast<int>(ErrorNumber::Unexpected), "Upgrade");
  Tell(UpgradeOutcome::Failed(why));
  EndChild();
}

// Emptying the list means a waiter is told once: a later call for the same attempt finds nobody
// left.
void Upgrade::Tell(const UpgradeOutcome& outcome) {
  for (const UpgradeWaiter& waiter : waiters_) TellUpgradeOutcome(::getpid(), waiter, outcome);
  waiters_.clear();
}

// Can be called in any state and more than once, since parts already gone are passed over. The
// watchers go first, so that they do not wait on a channel and child that are being taken down.
void Upgrade::EndChild() {
  deadline_.cancel();
  for (auto* watch : {&readable_, &ended_}) {
    if (!*watch) continue;
    asio::error_code ignored;
    (*watch)->close(ignored);
    watch->reset();
  }
  channel_.reset();
  // The test matters beyond saving a call: kill with -1 would signal every process this one may
  // signal.
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie stays behind; a signal that interrupts the wait just
    // starts it again.
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }
  if (childProcess_ >= 0) ::close(childProcess_);
  childProcess_ = -1;
}

}  // namespace quillmark
