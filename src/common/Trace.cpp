#include "common/Trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/TraceDestination.h"
#include "common/modGlobal.h"

namespace quillmark {

// The one background thread: writes buffered lines to their destinations,
// rolls and reopens files, so that the event thread never waits on the disk.
class TraceWriter {
 public:
  // Lines beyond this backlog are dropped and counted: a stuck disk must not
  // take the server's memory.
  static constexpr size_t kMaxBacklog = 64u << 20;
  // Lines are kept in chunks of this size, reused once written: appending
  // never moves what is already kept, however slow the disk.
  static constexpr size_t kChunk = 256u << 10;
  // The writer is woken once this much waits.
  static constexpr size_t kWakeAt = kChunk;

  TraceWriter() : thread_([this] { Run(); }) {}
  ~TraceWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // A destination named twice (standard error by /developer and by "-")
  // is written once.
  void AddDescriptor(int fd) {
    std::lock_guard lock(mutex_);
    for (const auto& d : destinations_)
      if (d->Path().empty() && d->Fd() == fd) return;
    destinations_.push_back(std::make_shared<TraceDestination>(fd));
  }

  void AddFile(const std::string& path, TraceDestination::Rolling rolling) {
    auto destination = std::make_shared<TraceDestination>(path, rolling);
    std::lock_guard lock(mutex_);
    destinations_.push_back(std::move(destination));
  }

  void Append(std::string_view line) {
    AppendWith(line.size(), [&](std::string& out) { out.append(line); });
  }

  // Appends what write(out) appends, at most `most` bytes, to the kept lines.
  template <class Write>
  void AppendWith(size_t most, Write&& write) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (pendingBytes_ + most > kMaxBacklog) {
        ++dropped_;
        linesDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (pending_.empty() || pending_.back().size() + most > kChunk) pending_.push_back(TakeChunk());
      std::string& chunk = pending_.back();
      const size_t before = chunk.size();
      write(chunk);
      const size_t added = chunk.size() - before;
      wake = pendingBytes_ < kWakeAt && pendingBytes_ + added >= kWakeAt;
      pendingBytes_ += added;
    }
    if (wake) wake_.notify_one();
  }

  // Returns once everything appended so far is written.
  void Flush() {
    std::unique_lock lock(mutex_);
    const unsigned long long target = ++flushRequests_;
    wake_.notify_one();
    done_.wait(lock, [&] { return flushed_ >= target || stopping_; });
  }

  // The files are closed and opened again at their paths before the next
  // lines are written.
  void RequestReopen() {
    {
      std::lock_guard lock(mutex_);
      reopen_ = true;
    }
    wake_.notify_one();
  }

  uint64_t LinesDropped() const { return linesDropped_.load(std::memory_order_relaxed); }

 private:
  std::string TakeChunk() {
    std::string chunk;
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    } else {
      chunk.reserve(kChunk);
    }
    return chunk;
  }

  void Run() {
    std::vector<std::string> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, std::chrono::milliseconds(200), [&] {
        return stopping_ || reopen_ || flushRequests_ > flushed_ || pendingBytes_ >= kWakeAt;
      });
      const unsigned long long served = flushRequests_;
      batch.swap(pending_);
      pendingBytes_ = 0;
      if (dropped_ > 0) {
        batch.push_back(TraceDestination::DroppedNotice(dropped_, "the trace could not keep up"));
        dropped_ = 0;
      }
      auto destinations = destinations_;
      const bool reopen = std::exchange(reopen_, false);
      const bool stop = stopping_;
      lock.unlock();
      WriteBatch(destinations, batch, reopen);
      lock.lock();
      for (auto& chunk : batch) {
        chunk.clear();
        if (spare_.size() < kSpareChunks && chunk.capacity() >= kChunk) spare_.push_back(std::move(chunk));
      }
      batch.clear();
      flushed_ = served;
      done_.notify_all();
      if (stop && pending_.empty()) return;
    }
  }

  void WriteBatch(const std::vector<std::shared_ptr<TraceDestination>>& destinations,
                  const std::vector<std::string>& batch, bool reopen) {
    for (const auto& destination : destinations) {
      if (reopen) destination->Reopen();
      size_t lost = 0;
      for (const auto& chunk : batch) lost += destination->Write(chunk);
      if (lost > 0) linesDropped_.fetch_add(lost, std::memory_order_relaxed);
    }
  }

  static constexpr size_t kSpareChunks = 16;

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::string> pending_, spare_;
  size_t pendingBytes_ = 0;
  std::vector<std::shared_ptr<TraceDestination>> destinations_;
  size_t dropped_ = 0;
  std::atomic<uint64_t> linesDropped_{0};
  unsigned long long flushRequests_ = 0, flushed_ = 0;
  bool stopping_ = false;
  bool reopen_ = false;
  std::thread thread_;
};

void MemoryTraceSink::Write(const TraceEntry& e, std::string_view line) {
  lines_.push_back({e.level, std::string(e.channel), std::string(e.source),
                    std::string(e.message), std::string(line)});
}

int MemoryTraceSink::Count(std::string_view source, std::string_view part) const {
  int n = 0;
  for (const auto& l : lines_)
    if (l.source == source && l.message.find(part) != std::string::npos) ++n;
  return n;
}

bool MemoryTraceSink::Contains(std::string_view part) const {
  for (const auto& l : lines_)
    if (l.text.find(part) != std::string::npos) return true;
  return false;
}

ProcessTrace::ProcessTrace() = default;

ProcessTrace::~ProcessTrace() { Flush(); }

static std::string DefaultTracePath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state && *state) {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : ".") + "/.local/state";
  }
  return base + "/quillmark/trace.log";
}

// A whole number from the environment; anything else leaves `fallback`.
static uint64_t NumberFromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  uint64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end ? value : fallback;
}

void ProcessTrace::Open(std::string_view, std::string_view) {
  // 0 to 3; anything else leaves the default, the full trace.
  if (const char* lv = std::getenv("QUILLMARK_TRACE_LEVEL"); lv && lv[0] >= '0' && lv[0] <= '3' && !lv[1])
    level_ = lv[0] - '0';
  const char* dest = std::getenv("QUILLMARK_TRACE");
  std::string path = dest && *dest ? dest : DefaultTracePath();
  if (!writer_) writer_ = std::make_unique<TraceWriter>();
  if (path == "-") {
    writer_->AddDescriptor(2);
    return;
  }
  TraceDestination::Rolling rolling;
  rolling.maxBytes = NumberFromEnvironment("QUILLMARK_TRACE_MAX_BYTES", rolling.maxBytes);
  rolling.keep = static_cast<int>(std::min<uint64_t>(
      NumberFromEnvironment("QUILLMARK_TRACE_KEEP", static_cast<uint64_t>(rolling.keep)), 1000));
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  writer_->AddFile(path, rolling);
}

void ProcessTrace::EchoToStandardError() {
  if (!writer_) writer_ = std::make_unique<TraceWriter>();
  writer_->AddDescriptor(2);
}

void ProcessTrace::Reopen() {
  if (writer_) writer_->RequestReopen();
}

uint64_t ProcessTrace::LinesDropped() const { return writer_ ? writer_->LinesDropped() : 0; }

void ProcessTrace::AddSink(std::shared_ptr<TraceSink> sink) { sinks_.push_back(std::move(sink)); }

ObjectTrace ProcessTrace::CreateObjectTrace(std::string_view, std::string_view channel) {
  return ObjectTrace(this, &Intern(std::string(channel)));
}

const std::string& ProcessTrace::Intern(std::string path) {
  return *channels_.insert(std::move(path)).first;
}

const std::string& ProcessTrace::Child(const std::string& parent, std::string_view name) {
  ChildKey key{&parent, std::string(name)};
  auto found = children_.find(key);
  if (found != children_.end()) return *found->second;
  const std::string& path = Intern(parent + "/" + key.name);
  children_.emplace(std::move(key), &path);
  return path;
}

void ProcessTrace::FormatLine(char level, const std::string& channel, std::string_view source,
                              std::string_view message, std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cachedSecond_) {
    cachedSecond_ = now.tv_sec;
    tm local{};
    time_t secs = now.tv_sec;
    localtime_r(&secs, &local);
    strftime(timePrefix_, sizeof timePrefix_, "%Y-%m-%d %H:%M:%S", &local);
  }
  char micros[7];
  long us = now.tv_nsec / 1000;
  for (int i = 6; i >= 1; --i, us /= 10) micros[i] = static_cast<char>('0' + us % 10);
  micros[0] = '.';
  out.append(timePrefix_).append(micros, sizeof micros).push_back('\t');
  out.push_back(level);
  out.push_back('\t');
  out.append(channel).push_back('\t');
  out.append(source).push_back('\t');
  // Most messages hold no CR, LF or backslash: one copy. Otherwise runs
  // without them are copied whole.
  const auto holds = [&](char c) { return std::memchr(message.data(), c, message.size()) != nullptr; };
  if (!holds('\\') && !holds('\n') && !holds('\r')) {
    out.append(message).push_back('\n');
    return;
  }
  const char* run = message.data();
  const char* end = run + message.size();
  for (const char* p = run; p < end; ++p) {
    const char c = *p;
    if (c != '\r' && c != '\n' && c != '\\') continue;
    out.append(run, static_cast<size_t>(p - run));
    out.append(c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\\\");
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('\n');
}

void ProcessTrace::Write(char level, const std::string& channel, std::string_view source,
                         std::string_view message) {
  if (!writer_ && sinks_.empty()) return;
  if (sinks_.empty()) {
    // Formatted straight into the writer's buffer: one copy of the message.
    const size_t most = 40 + channel.size() + source.size() + 2 * message.size();
    writer_->AppendWith(most, [&](std::string& out) { FormatLine(level, channel, source, message, out); });
    return;
  }
  line_.clear();
  FormatLine(level, channel, source, message, line_);
  if (writer_) writer_->Append(line_);
  TraceEntry entry{level, channel, source, message};
  for (auto& sink : sinks_) sink->Write(entry, line_);
}

void ProcessTrace::Flush() {
  if (writer_) writer_->Flush();
  for (auto& sink : sinks_) sink->Flush();
}

ObjectTrace ObjectTrace::CreateChild(std::string_view name) const {
  if (!process_) return {};
  return ObjectTrace(process_, &process_->Child(*channel_, name));
}

ErrorObject ObjectTrace::ErrorObject() const { return quillmark::ErrorObject(*this); }

const std::string& ObjectTrace::Channel() const {
  static const std::string none;
  return channel_ ? *channel_ : none;
}

void ObjectTrace::Append(std::string& out, LogData d) { AppendFormatLogData(out, d.data); }

void ObjectTrace::Append(std::string& out, Escaped e) { out.append(EncodeEscapes(e.text)); }

std::string& ObjectTrace::Scratch() {
  static std::string text;
  return text;
}

void ErrorObject::Report(bool rethrow, int, int code, std::string_view source) {
  if (ProcessTrace* p = trace_.Process()) {
    std::string message = std::to_string(code) + " (" + std::to_string(number_) + ") " + description_;
    p->Write('E', trace_.Channel(), source, message);
  }
  if (rethrow) throw Error(number_, description_);
}

}  // namespace quillmark
