#include "common/Trace.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/TraceBuffer.h"
#include "common/TraceDestination.h"
#include "common/TraceErrorLimit.h"
#include "common/TraceEscape.h"
#include "common/modGlobal.h"

namespace quillmark {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The time field, its part to the second made once a second.
class LineClock {
 public:
  void Append(std::string& out, int64_t seconds, int64_t nanoseconds) {
    char field[kMaxSize];
    out.append(field, static_cast<size_t>(Put(field, seconds, nanoseconds) - field));
  }

  // The most the field takes.
  static constexpr size_t kMaxSize = 32 + 7;
  // Writes the field at `at` and returns its end.
  char* Put(char* at, int64_t seconds, int64_t nanoseconds) {
    if (seconds != second_) NewSecond(seconds);
    // All of it, a fixed size; what lies past the prefix is written over
    // (the field's room is kMaxSize).
    std::memcpy(at, prefix_, sizeof prefix_);
    at += prefixSize_;
    // In 32 bits: below a second.
    return PutTraceMicroseconds(at, static_cast<uint32_t>(nanoseconds) / 1000);
  }

 private:
  void NewSecond(int64_t seconds) {
    second_ = seconds;
    tm local{};
    time_t secs = static_cast<time_t>(seconds);
    localtime_r(&secs, &local);
    prefixSize_ = strftime(prefix_, sizeof prefix_ - 1, "%Y-%m-%d %H:%M:%S", &local);
    prefix_[prefixSize_++] = '.';
  }

  int64_t second_ = -1;
  size_t prefixSize_ = 0;  // with the point after the seconds
  char prefix_[32] = {};
};

char* PutText(char* at, std::string_view text) { return trace_record::CopyBytes(at, text.data(), text.size()); }

// The room a line takes at most beside its message's: the time field, the
// level, the TABs, channel and source escaped, the newline, and the bytes
// behind that the look for escapes writes.
size_t LineRoom(std::string_view channel, std::string_view source) {
  return LineClock::kMaxSize + 6 + 4 * (channel.size() + source.size()) + kTraceEscapeLookRoom;
}

// Writes the time field and the level, each followed by a TAB.
char* PutTimeAndLevel(LineClock& clock, int64_t seconds, int64_t nanoseconds, char level, char* at) {
  at = clock.Put(at, seconds, nanoseconds);
  *at++ = '\t';
  *at++ = level;
  *at++ = '\t';
  return at;
}

// Writes channel, source and message, a TAB between them, escaped, and
// returns their end; `message` is set to where the message starts.
// `putMessage(at)` writes the message as it is and returns its end. The
// three are written as they are, with a plain byte for each TAB, and looked
// through once; the rare line that holds a byte to escape is written again,
// each field through the escapes' table. The room must hold four times the
// three and kTraceEscapeLookRoom bytes more.
template <class PutMessage>
char* PutFields(char* at, std::string_view channel, std::string_view source, PutMessage&& putMessage,
                std::string& scratch, char*& message) {
  char* const fields = at;
  at = PutText(at, channel);
  char* const firstTab = at;
  *at++ = ' ';
  at = PutText(at, source);
  char* const secondTab = at;
  *at++ = ' ';
  message = at;
  at = putMessage(at);
  if (!NeedTraceEscapes(fields, static_cast<size_t>(at - fields))) {
    *firstTab = '\t';
    *secondTab = '\t';
    return at;
  }
  scratch.assign(message, at);
  at = PutTraceEscaped(fields, channel);
  *at++ = '\t';
  at = PutTraceEscaped(at, source);
  *at++ = '\t';
  message = at;
  return PutTraceEscaped(at, scratch);
}

void FormatLine(LineClock& clock, int64_t seconds, int64_t nanoseconds, char level,
                std::string_view channel, std::string_view source, std::string_view message,
                std::string& out, std::string& scratch) {
  const size_t start = out.size();
  out.resize(start + LineRoom(channel, source) + 4 * message.size());
  char* at = PutTimeAndLevel(clock, seconds, nanoseconds, level, out.data() + start);
  char* messageAt = nullptr;
  at = PutFields(at, channel, source, [&](char* to) { return PutText(to, message); }, scratch, messageAt);
  *at++ = '\n';
  out.resize(static_cast<size_t>(at - out.data()));
}

// The writer's text: its string grows (and is filled) only when a line
// needs more room than it ever had, so a line costs no fill.
class LineText {
 public:
  // Room for `n` more bytes, to be written and then passed to Used.
  char* Room(size_t n) {
    if (bytes_.size() - used_ < n) bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
    return bytes_.data() + used_;
  }
  void Used(const char* end) { used_ = static_cast<size_t>(end - bytes_.data()); }
  void Append(std::string_view text) { Used(PutText(Room(text.size()), text)); }
  std::string_view View() const { return {bytes_.data(), used_}; }
  size_t Size() const { return used_; }
  // Empties it; a burst's room beyond `keep` is given back.
  void Clear(size_t keep) {
    used_ = 0;
    if (bytes_.size() > keep) std::string().swap(bytes_);
  }

 private:
  std::string bytes_;
  size_t used_ = 0;
};

// Copies `text` 16 bytes at a time: reads and writes up to 15 bytes past
// it, which must be there.
char* PutBlocks(char* at, std::string_view text) {
  for (size_t i = 0; i < text.size(); i += 16) std::memcpy(at + i, text.data() + i, 16);
  return at + text.size();
}

// The trace form of each channel with the TAB after it, made once: a line
// names its channel, one of a few hundred interned paths that live as long
// as the trace, by its address. A channel may stand in either of two slots,
// so that two busy channels whose addresses meet in one slot do not take
// it from each other on every line.
class ChannelForms {
 public:
  // What PutChannel may write past the form.
  static constexpr size_t kWriteRoom = 64;

  char* PutChannel(char* at, const std::string* channel) {
    const uint64_t hash = reinterpret_cast<uintptr_t>(channel) * 0x9E3779B97F4A7C15u;
    Slot* slot = &slots_[hash >> (64 - kSlotBits)];
    if (slot->channel != channel) {
      Slot* other = &slots_[(hash >> (64 - 2 * kSlotBits)) & (kSlots - 1)];
      if (other->channel != channel) {
        // The one used longer ago makes room.
        if (other->used < slot->used) slot = other;
        Fill(*slot, channel);
      } else {
        slot = other;
      }
    }
    slot->used = ++lines_;
    // Nearly every form fits the slot's 64 bytes, copied whole, most of
    // them its first 32.
    if (slot->size <= 32) {
      std::memcpy(at, slot->text, 32);
      return at + slot->size;
    }
    if (slot->size <= sizeof slot->text) {
      std::memcpy(at, slot->text, sizeof slot->text);
      return at + slot->size;
    }
    return PutBlocks(at, slot->longer);
  }

 private:
  static constexpr unsigned kSlotBits = 7;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  struct Slot {
    const std::string* channel = nullptr;
    uint64_t used = 0;  // the line it was last used for
    size_t size = 0;
    char text[64] = {};
    std::string longer;  // a form past 64 bytes, readable 15 bytes past its end
  };

  static void Fill(Slot& slot, const std::string* channel) {
    slot.channel = channel;
    slot.longer.clear();
    AppendTraceEscaped(slot.longer, *channel);
    slot.longer.push_back('\t');
    slot.size = slot.longer.size();
    if (slot.size <= sizeof slot.text) {
      std::memcpy(slot.text, slot.longer.data(), slot.size);
      slot.longer.clear();
    } else {
      slot.longer.reserve(slot.size + 16);
    }
  }

  std::array<Slot, kSlots> slots_;
  uint64_t lines_ = 0;
};

static_assert(trace_record::kReadRoom >= kTraceFormReadRoom, "a record's last part is read in blocks");

// Writes the message parts from `from` to `last` at `at`, each in its
// trace form as it is copied, and returns the end. No part takes more than
// four times its record bytes, and kTraceFormWriteRoom more. Kept apart
// from the reader so that its cursor stays in a register: every byte
// written through `at` might otherwise be the cursor itself.
char* PutParts(char* at, const char* from, const char* last) {
  using trace_record::Tag;
  // By tag: texts, raw data, texts in the printable escape form.
  static constexpr const TraceForm* kForms[] = {&kTraceTextForm, &kTraceLogDataForm, &kTraceEncodedForm};
  static_assert(static_cast<int>(Tag::Text) == 0 && static_cast<int>(Tag::LogData) == 1 &&
                static_cast<int>(Tag::Escaped) == 2);
  while (from < last) {
    const auto tag = static_cast<unsigned char>(*from);
    uint32_t n = 0;
    std::memcpy(&n, from + 1, sizeof n);
    from += trace_record::kPartHead;
    // The part's bytes lie in the record, before its read room.
    at = PutTraceForm(at, from, n, *kForms[tag]);
    from += n;
  }
  return at;
}

// Reads records back: each record's header and source, then its message,
// written straight into the line.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool Done() const { return at_ >= end_; }

  // The next record's header (the fields the line needs) and source; its
  // message is then written by PutFields.
  trace_record::Header Next(std::string_view& source) {
    using trace_record::Header;
    Header header;
    std::memcpy(&header.size, at_ + offsetof(Header, size), sizeof header.size);
    std::memcpy(&header.level, at_ + offsetof(Header, level), sizeof header.level);
    std::memcpy(&header.preformatted, at_ + offsetof(Header, preformatted), sizeof header.preformatted);
    std::memcpy(&header.sourceSize, at_ + offsetof(Header, sourceSize), sizeof header.sourceSize);
    std::memcpy(&header.seconds, at_ + offsetof(Header, seconds), sizeof header.seconds);
    std::memcpy(&header.nanoseconds, at_ + offsetof(Header, nanoseconds), sizeof header.nanoseconds);
    std::memcpy(&header.channel, at_ + offsetof(Header, channel), sizeof header.channel);
    next_ = at_ + header.size;
    at_ += sizeof(Header);
    source = std::string_view(at_ + trace_record::kPartHead, header.sourceSize);
    return header;
  }
  // A preformatted record's line, as it was written.
  std::string_view Line() {
    uint32_t n = 0;
    std::memcpy(&n, at_ + 1, sizeof n);  // its one part is text
    const std::string_view line(at_ + trace_record::kPartHead, n);
    at_ = next_;
    return line;
  }
  // Writes the source, a TAB and the message at `at` in their trace form;
  // returns the end, and sets `message` to where the message begins.
  char* PutFields(char* at, size_t sourceSize, char*& message) {
    // The first part, the source, its plain byte and the message's first
    // text, is written at once: when no byte of it needs an escape, each
    // stands where it was, and the plain byte is where the TAB goes.
    uint32_t n = 0;
    std::memcpy(&n, at_ + 1, sizeof n);
    const char* const first = at_ + trace_record::kPartHead;
    char* end = PutTraceForm(at, first, n, kTraceTextForm);
    if (static_cast<size_t>(end - at) == n) {
      at[sourceSize] = '\t';
      message = at + sourceSize + 1;
    } else {
      end = PutTraceForm(at, first, sourceSize, kTraceTextForm);
      *end++ = '\t';
      message = end;
      end = PutTraceForm(end, first + sourceSize + 1, n - sourceSize - 1, kTraceTextForm);
    }
    end = PutParts(end, first + n, next_ - trace_record::kReadRoom);
    at_ = next_;
    return end;
  }

 private:
  const char* at_;
  const char* end_;
  const char* next_ = nullptr;
};

}  // namespace

// The one background thread: turns the kept records into lines and writes
// them to their destinations, rolls and reopens files, so that the event
// thread neither formats nor waits on the disk.
class TraceWriter {
 public:
  // Formatted text is written out once this much is ready.
  static constexpr size_t kWriteAt = 256u << 10;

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

  // Room for a record; the writer is woken when a chunk is full.
  char* Reserve(size_t size) {
    bool chunkBegun = false;
    char* at = buffer_.Reserve(size, chunkBegun);
    if (chunkBegun) {
      // No lock here: a wake-up lost to the race is made up by the timeout.
      chunkFull_.store(true, std::memory_order_relaxed);
      wake_.notify_one();
    }
    return at;
  }
  void Commit() { buffer_.Commit(); }
  TraceBuffer& Records() { return buffer_; }

  // A line already formatted (for the sinks).
  void Append(std::string_view line) {
    const size_t size = sizeof(trace_record::Header) + PartSizeOf(line) + trace_record::kReadRoom;
    char* at = Reserve(size);
    if (!at) return;
    const trace_record::Header header{static_cast<uint32_t>(size), 0, true, 0, 0, 0, nullptr};
    std::memcpy(at, &header, sizeof header);
    trace_record::Put(at + sizeof header, line);
    Commit();
  }

  // Returns once everything appended so far is written; `summaries`: with
  // every error summary still held back.
  void Flush(bool summaries = false) {
    std::unique_lock lock(mutex_);
    summarize_ = summarize_ || summaries;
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

  uint64_t LinesDropped() const {
    return buffer_.Dropped() + failed_.load(std::memory_order_relaxed);
  }

 private:
  static size_t PartSizeOf(std::string_view line) { return trace_record::kPartHead + line.size(); }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A full chunk wakes the writer; the timeout writes the rest.
      wake_.wait_for(lock, std::chrono::milliseconds(200),
                     [&] { return stopping_ || reopen_ || flushRequests_ > flushed_ || chunkFull_.exchange(false); });
      const unsigned long long served = flushRequests_;
      destinations_copy_ = destinations_;
      const bool reopen = std::exchange(reopen_, false);
      const bool stop = stopping_;
      const bool summarize = std::exchange(summarize_, false) || stop;
      lock.unlock();
      if (reopen)
        for (const auto& destination : destinations_copy_) destination->Reopen();
      WriteKept(summarize);
      lock.lock();
      flushed_ = served;
      done_.notify_all();
      if (stop) return;
    }
  }

  void WriteKept(bool summarizeAll) {
    buffer_.Drain([&](std::string_view records) {
      RecordReader reader(records);
      std::string_view source;
      while (!reader.Done()) {
        const trace_record::Header h = reader.Next(source);
        if (h.preformatted) {
          text_.Append(reader.Line());
        } else {
          WriteDueSummaries(h.seconds * TraceErrorLimit::kSecond + h.nanoseconds);
          WriteLine(h, source, reader);
        }
        if (text_.Size() >= kWriteAt) WriteText();
      }
    });
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t time = now.tv_sec * TraceErrorLimit::kSecond + now.tv_nsec;
    if (summarizeAll)
      limit_.EmitAll(time, [&](const TraceErrorLimit::Summary& s) { WriteSummary(s); });
    else
      WriteDueSummaries(time);
    if (const size_t dropped = buffer_.TakeDropped())
      text_.Append(TraceDestination::DroppedNotice(dropped, "the trace could not keep up"));
    WriteText();
  }

  // Every field is written in its trace form as it is written: the
  // channel's made once, the source and each part of the message escaped
  // as they are copied.
  void WriteLine(const trace_record::Header& h, std::string_view source, RecordReader& reader) {
    char* at = text_.Room(LineClock::kMaxSize + 3 + 4 * h.channel->size() + ChannelForms::kWriteRoom + 1 +
                          4 * size_t{h.size} + kTraceFormWriteRoom);
    at = PutTimeAndLevel(clock_, h.seconds, h.nanoseconds, h.level, at);
    at = channels_.PutChannel(at, h.channel);
    char* message = nullptr;
    at = reader.PutFields(at, source.size(), message);
    // Error lines pass the limit, on their message as written.
    if (h.level == 'E' &&
        !limit_.Admit(*h.channel, source, std::string_view(message, static_cast<size_t>(at - message)),
                      h.seconds * TraceErrorLimit::kSecond + h.nanoseconds))
      return;
    *at++ = '\n';
    text_.Used(at);
  }

  void WriteDueSummaries(int64_t time) {
    if (time >= limit_.NextDue()) limit_.EmitDue(time, [&](const TraceErrorLimit::Summary& s) { WriteSummary(s); });
  }

  // The summary's message is escaped already, as the error lines' are.
  void WriteSummary(const TraceErrorLimit::Summary& s) {
    char* at = text_.Room(LineRoom(s.channel, s.source) + s.message.size());
    at = PutTimeAndLevel(clock_, s.time / TraceErrorLimit::kSecond, s.time % TraceErrorLimit::kSecond, 'E', at);
    char* message = nullptr;
    at = PutFields(at, s.channel, s.source, [](char* to) { return to; }, scratch_, message);
    at = PutText(at, s.message);
    *at++ = '\n';
    text_.Used(at);
  }

  void WriteText() {
    if (text_.Size() == 0) return;
    for (const auto& destination : destinations_copy_) {
      const size_t lost = destination->Write(text_.View());
      if (lost > 0) failed_.fetch_add(lost, std::memory_order_relaxed);
    }
    // A burst must not pin its text for the rest of the run.
    text_.Clear(4 * kWriteAt);
  }

  TraceBuffer buffer_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::shared_ptr<TraceDestination>> destinations_;
  std::atomic<uint64_t> failed_{0};
  std::atomic<bool> chunkFull_{false};
  unsigned long long flushRequests_ = 0, flushed_ = 0;
  bool stopping_ = false;
  bool reopen_ = false;
  bool summarize_ = false;
  // The writer thread's own.
  std::vector<std::shared_ptr<TraceDestination>> destinations_copy_;
  LineText text_;
  std::string scratch_;
  LineClock clock_;
  ChannelForms channels_;
  TraceErrorLimit limit_;
  std::thread thread_;
};

char* trace_record::PutLongerDecimal(char* at, uint64_t n) {
  if (n < 100) {
    std::memcpy(at, kDigitPairs + 2 * n, 2);
    return at + 2;
  }
  return std::to_chars(at, at + 20, n).ptr;
}

char* trace_record::PutLongerDecimal(char* at, int64_t n) {
  if (n >= 0) return PutLongerDecimal(at, static_cast<uint64_t>(n));
  return std::to_chars(at, at + 20, n).ptr;
}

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
  StartWriter();
  if (path == "-") {
    writer_->AddDescriptor(2);
    toStandardError_ = true;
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
  StartWriter();
  writer_->AddDescriptor(2);
  toStandardError_ = true;
}

void ProcessTrace::StartWriter() {
  if (writer_) return;
  writer_ = std::make_unique<TraceWriter>();
  records_ = &writer_->Records();
  deferred_ = sinks_.empty();
}

void ProcessTrace::Reopen() {
  if (writer_) writer_->RequestReopen();
}

uint64_t ProcessTrace::LinesDropped() const { return writer_ ? writer_->LinesDropped() : 0; }

void ProcessTrace::AddSink(std::shared_ptr<TraceSink> sink) {
  sinks_.push_back(std::move(sink));
  deferred_ = false;
}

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

char* ProcessTrace::Reserve(size_t size) { return writer_->Reserve(size); }

void ProcessTrace::Write(char level, const std::string& channel, std::string_view source,
                         std::string_view message) {
  if (level == 'E' && errorsToStandardError_) {
    static LineClock clock;
    std::string line, scratch;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    FormatLine(clock, now.tv_sec, now.tv_nsec, level, channel, source, message, line, scratch);
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = ::write(2, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (!writer_ && sinks_.empty()) return;
  if (sinks_.empty()) return WriteDeferred(level, channel, source, message);
  static LineClock clock;
  static std::string scratch;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  line_.clear();
  FormatLine(clock, now.tv_sec, now.tv_nsec, level, channel, source, message, line_, scratch);
  if (writer_) writer_->Append(line_);
  TraceEntry entry{level, channel, source, message};
  for (auto& sink : sinks_) sink->Write(entry, line_);
}

void ProcessTrace::Flush() {
  if (writer_) writer_->Flush();
  for (auto& sink : sinks_) sink->Flush();
}

void ProcessTrace::FlushAtExit() {
  if (writer_) writer_->Flush(true);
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
