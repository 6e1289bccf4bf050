#pragma once
// Runs the integrator tools (quillmark-host, quillmark-demo-host) as child
// processes: once to the end with a given input, or in the background with
// a pipe to type into and their output collected in files.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ToolResult {
  int status = -1;  // exit status; 128 + signal; -1 when it had to be killed
  std::string out, err;
};

// Apart: standard output in `out`, standard error in `err`. Together: both
// in `out`, in the order written (`err` empty), for output such as
// `--check`'s whose problems and summary go to the two streams.
enum class Streams { Apart, Together };

// Runs `argv` with `input` as its standard input (a file, so not a
// terminal) and waits for it to end, at most `limit`.
ToolResult RunTool(const std::vector<std::string>& argv, std::string_view input,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(15000),
                   Streams streams = Streams::Apart);

class BackgroundTool {
 public:
  explicit BackgroundTool(const std::vector<std::string>& argv);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;

  // Writes to its standard input; CloseInput ends it.
  void Type(std::string_view text);
  void CloseInput();
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output holds `text` (counting from `from`).
  bool WaitForOut(std::string_view text, std::chrono::milliseconds wait = std::chrono::milliseconds(5000),
                  size_t from = 0) const;
  pid_t Pid() const { return pid_; }
  // Sends SIGTERM.
  void Terminate();
  // Waits for the exit; the status, or -1 when it did not end in `wait`.
  int Wait(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

 private:
  std::string dir_;
  int input_ = -1;
  pid_t pid_ = -1;
};

// Fails the current test when a sanitizer reported something.
void ExpectNoSanitizerReport(const std::string& err);

}  // namespace e2e
