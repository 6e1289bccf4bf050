#pragma once
// Tracing: the process trace with its sinks, the per-object channels and
// their error objects.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/Error.h"
#include "common/TraceBuffer.h"
#include "common/TraceRecord.h"

namespace quillmark {

// One written entry, as the sinks see it. `level` is '1', '2', '3' or 'E'.
struct TraceEntry {
  char level;
  std::string_view channel;
  std::string_view source;
  std::string_view message;
};

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // `line` is the formatted line, newline included.
  virtual void Write(const TraceEntry& entry, std::string_view line) = 0;
  virtual void Flush() {}
};

// Keeps every entry in memory; tests read it.
class MemoryTraceSink : public TraceSink {
 public:
  struct Line {
    char level;
    std::string channel, source, message, text;
  };
  void Write(const TraceEntry& entry, std::string_view line) override;
  const std::vector<Line>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }
  // Number of entries with this source whose message contains `part`.
  int Count(std::string_view source, std::string_view part = {}) const;
  bool Contains(std::string_view part) const;

 private:
  std::vector<Line> lines_;
};

class TraceWriter;
class ObjectTrace;

class ProcessTrace {
 public:
  ProcessTrace();
  ~ProcessTrace();
  ProcessTrace(const ProcessTrace&) = delete;
  ProcessTrace& operator=(const ProcessTrace&) = delete;

  // Opens the destination and level of the environment (QUILLMARK_TRACE,
  // QUILLMARK_TRACE_LEVEL). Throws when the destination cannot be opened.
  void Open(std::string_view application, std::string_view processName);
  // Also echo every line to standard error.
  void EchoToStandardError();
  // While on, every error line is also written to standard error at once:
  // at start-up with the trace in a file, so the journal has them too.
  void CopyErrorsToStandardError(bool on) { errorsToStandardError_ = on; }
  // Whether the trace goes to standard error (QUILLMARK_TRACE=- or /developer).
  bool WritesToStandardError() const { return toStandardError_; }
  void AddSink(std::shared_ptr<TraceSink> sink);

  ObjectTrace CreateObjectTrace(std::string_view application, std::string_view channel);

  int Level() const { return level_; }
  void SetLevel(int level) { level_ = level; }
  bool Enabled(int level) const { return level <= level_; }

  void Write(char level, const std::string& channel, std::string_view source,
             std::string_view message);
  // With only the writer to feed, a line is kept in binary form and turned
  // into text on the writer's thread; sinks get their text at once.
  bool Deferred() const { return deferred_; }
  template <class... Parts>
  [[gnu::always_inline]] void WriteDeferred(char level, const std::string& channel, std::string_view source,
                     const Parts&... parts) {
    // Room for the most the record can take; what it leaves is given back.
    const size_t room = trace_record::Size(source, parts...);
    // A line nearly always fits the open chunk: then no call out of line.
    char* at = records_->TryReserve(room);
    if (!at) at = Reserve(room);
    if (at) records_->Commit(at + trace_record::Encode(at, level, channel, source, parts...));
  }
  void Flush();
  // For a process that ends without its destructors (after a live upgrade):
  // also writes the error summaries still held back, as the end does.
  void FlushAtExit();
  // Closes the trace file and opens it again at its path, on the writer's
  // thread; returns at once.
  void Reopen();
  // Lines lost so far: a backlog the disk could not take, or failed writes.
  // May be read from any thread.
  uint64_t LinesDropped() const;

  // Channel paths are kept once; objects hold a pointer to theirs.
  const std::string& Intern(std::string path);
  // The path of a child channel, built once per parent and name: objects
  // are made by the thousand and must not build their path each time.
  const std::string& Child(const std::string& parent, std::string_view name);

 private:
  // Starts a new chunk (and wakes the writer), or null when the backlog is
  // full.
  char* Reserve(size_t size);
  void StartWriter();

  int level_ = 3;
  bool errorsToStandardError_ = false;
  bool toStandardError_ = false;
  struct ChildKey {
    const std::string* parent;
    std::string name;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildHash {
    size_t operator()(const ChildKey& k) const {
      return std::hash<std::string>()(k.name) ^ (std::hash<const void*>()(k.parent) << 1);
    }
  };
  std::unordered_set<std::string> channels_;
  std::unordered_map<ChildKey, const std::string*, ChildHash> children_;
  std::vector<std::shared_ptr<TraceSink>> sinks_;
  std::unique_ptr<TraceWriter> writer_;
  TraceBuffer* records_ = nullptr;  // the writer's, filled here
  bool deferred_ = false;           // a writer and no sinks
  std::string line_;
};

class ErrorObject;

// One channel of the trace, a cheap value.
class ObjectTrace {
 public:
  ObjectTrace() = default;
  ObjectTrace(ProcessTrace* process, const std::string* channel)
      : process_(process), channel_(channel) {}

  ObjectTrace CreateChild(std::string_view name) const;
  quillmark::ErrorObject ErrorObject() const;
  ProcessTrace* Process() const { return process_; }
  const std::string& Channel() const;

  bool Enabled(int level) const { return process_ && process_->Enabled(level); }

  // The message is the parts concatenated; numbers are written in decimal,
  // a char as its character. Nothing is built when the level is filtered.
  // Inlined where it is called, so that the length of a literal part is
  // known when the program is built instead of counted for every line.
  template <class... Parts>
  [[gnu::always_inline]] void WriteTrace(int level, std::string_view source, const Parts&... parts) const {
    if (!Enabled(level)) return;
    const char levelChar = static_cast<char>('0' + level);
    if (process_->Deferred())
      return process_->WriteDeferred(levelChar, *channel_, source, trace_record::View(parts)...);
    std::string& text = Scratch();
    text.clear();
    (Append(text, parts), ...);
    process_->Write(levelChar, *channel_, source, text);
  }

  static void Append(std::string& out, std::string_view s) { out.append(s); }
  static void Append(std::string& out, const char* s) { out.append(s); }
  static void Append(std::string& out, const std::string& s) { out.append(s); }
  static void Append(std::string& out, char c) { out.push_back(c); }
  static void Append(std::string& out, LogData d);
  static void Append(std::string& out, Escaped e);
  template <std::integral N>
    requires(!std::same_as<N, char> && !std::same_as<N, bool>)
  static void Append(std::string& out, N n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
  }

 private:
  static std::string& Scratch();
  ProcessTrace* process_ = nullptr;
  const std::string* channel_ = nullptr;
};

// The error object of one channel: captures a failure and reports it.
class ErrorObject {
 public:
  ErrorObject() = default;
  explicit ErrorObject(ObjectTrace trace) : trace_(trace) {}

  void Capture(const Error& error) {
    number_ = error.Number();
    description_ = error.Description();
  }
  // Logs the captured error under `source` with `code`; raises it again when
  // `rethrow` is set. The constant 1 of the callers is kept for their shape.
  void Report(bool rethrow, int one, int code, std::string_view source);
  int CapturedNumber() const { return number_; }

 private:
  ObjectTrace trace_;
  // Kept as plain values: every object has an error object, and most never
  // capture anything.
  int number_ = 0;
  std::string description_;
};

}  // namespace quillmark
