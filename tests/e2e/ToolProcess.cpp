/*
 * Runs a program as a child process that reads a file or a pipe and writes its output into files
 * in a temporary directory. RunTool does the whole cycle in one call; BackgroundTool spreads it
 * over its lifetime, forking in the constructor and cleaning up in the destructor. Both read the
 * output files before they remove the directory.
 */
#include "e2e/ToolProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MakeDir() {
  char templ[] = "/tmp/quillmark-tool-XXXXXX";
  return ::mkdtemp(templ);
}

void RemoveDir(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// In the child: stdin from `inputFd`, stdout and stderr into the directory.
[[noreturn]] void Exec(const std::vector<std::string>& argv, int inputFd, const std::string& dir,
                       Streams streams = Streams::Apart) {
  ::dup2(inputFd, 0);
  // O_APPEND: two descriptors of one file keep the order of their writes.
  int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // Together never creates `err`, so ReadAll later gives an empty string for it.
  int err = streams == Streams::Together ? out : ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::dup2(err, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Polls so that the limit can be kept. Exit status 3 returns 3, death by SIGKILL (9) returns 137.
// A reaped child's `pid` becomes -1, which turns a later Kill into a no-op; after a timeout it is
// kept, so the caller can wait again.
int WaitFor(pid_t& pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Kill(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

}  // namespace

void ExpectNoSanitizerReport(const std::string& err) {
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    if (err.find(report) != std::string::npos) ADD_FAILURE() << "sanitizer report:\n" << err;
}

ToolResult RunTool(const std::vector<std::string>& argv, std::string_view input,
                   std::chrono::milliseconds limit, Streams streams) {
  std::string dir = MakeDir();
  std::ofstream(dir + "/in", std::ios::binary) << input;
  pid_t pid = ::fork();
  if (pid == 0) Exec(argv, ::open((dir + "/in").c_str(), O_RDONLY), dir, streams);
  ToolResult r;
  r.status = WaitFor(pid, limit);
  // Acts only after a timeout, and ends the child before its output is read.
  Kill(pid);
  r.out = ReadAll(dir + "/out");
  r.err = ReadAll(dir + "/err");
  RemoveDir(dir);
  ExpectNoSanitizerReport(r.err);
  if (streams == Streams::Together) ExpectNoSanitizerReport(r.out);
  return r;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv) : dir_(MakeDir()) {
  ::signal(SIGPIPE, SIG_IGN);  // a tool that has ended must not end the test
  int fds[2];
  // O_CLOEXEC closes the child's copy of the write end at execv; with it open, the child would
  // never see end of input after CloseInput. The dup2 copy on descriptor 0 does not inherit the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) Exec(argv, fds[0], dir_);
  ::close(fds[0]);
  input_ = fds[1];
}

BackgroundTool::~BackgroundTool() {
  CloseInput();
  Kill(pid_);
  // Read once the child can write no more.
  ExpectNoSanitizerReport(Err());
  RemoveDir(dir_);
}

void BackgroundTool::Type(std::string_view text) {
  while (!text.empty() && input_ >= 0) {
    // A pipe may take only part of the text, so the rest is tried again; an error drops it.
    ssize_t n = ::write(input_, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void BackgroundTool::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::string BackgroundTool::Out() const { return ReadAll(dir_ + "/out"); }
std::string BackgroundTool::Err() const { return ReadAll(dir_ + "/err"); }

bool BackgroundTool::WaitForOut(std::string_view text, std::chrono::milliseconds wait,
                                size_t from) const {
  auto end = Clock::now() + wait;
  // Looks at least once, even when `wait` is zero.
  do {
    std::string out = Out();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < end);
  return false;
}

void BackgroundTool::Terminate() {
  // After Wait has reaped the child, `pid_` is -1, and kill(-1) would signal every process it may.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

int BackgroundTool::Wait(std::chrono::milliseconds wait) { return WaitFor(pid_, wait); }

}  // namespace e2e
