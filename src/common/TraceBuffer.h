#pragma once
// The trace's lines on their way from the event thread to the writer's
// thread: records kept in chunks, filled by one thread and read by another.
// A record costs the filling thread one atomic store, no lock; the lock is
// taken only when a chunk is full and the next one begins.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace quillmark {

class TraceBuffer {
 public:
  // Records beyond this backlog are dropped and counted: a stuck disk must
  // not take the server's memory.
  static constexpr size_t kMaxBacklog = 64u << 20;
  // Records are kept in chunks of this size, reused once read; a larger
  // record gets a chunk of its own.
  static constexpr size_t kChunk = 256u << 10;

  TraceBuffer() = default;
  ~TraceBuffer();
  TraceBuffer(const TraceBuffer&) = delete;
  TraceBuffer& operator=(const TraceBuffer&) = delete;

  // The filling thread: room for a record of `size` bytes, or null when the
  // backlog is full (the record is then counted as dropped). `chunkBegun`
  // is set when a new chunk had to be started.
  char* Reserve(size_t size, bool& chunkBegun);
  // The filling thread's common case, inline: room in the open chunk, or
  // null when the record needs a new chunk (Reserve then).
  char* TryReserve(size_t size) {
    if (static_cast<size_t>(openEnd_ - openAt_) < size) return nullptr;
    char* at = openAt_;
    openAt_ += size;
    return at;
  }
  // Makes the record last reserved visible to the reading thread.
  void Commit() { open_->committed.store(static_cast<size_t>(openAt_ - openBegin_), std::memory_order_release); }
  // The same for a record that ends at `end`, before the end of its room:
  // the rest of the room is given back.
  void Commit(char* end) {
    openAt_ = end;
    Commit();
  }

  // The reading thread: hands `read` every record committed so far, in
  // order, as runs of whole records.
  template <class Read>
  void Drain(Read&& read) {
    for (;;) {
      Chunk* chunk = Front();
      if (!chunk) return;
      const bool sealed = chunk->sealed.load(std::memory_order_acquire);
      const size_t end = chunk->committed.load(std::memory_order_acquire);
      if (end > chunk->consumed)
        read(std::string_view(chunk->bytes.get() + chunk->consumed, end - chunk->consumed));
      chunk->consumed = end;
      if (!sealed) return;
      PopFront();
    }
  }

  // Records dropped since the last call (reading thread), and in all.
  size_t TakeDropped() { return unreported_.exchange(0, std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Chunk {
    explicit Chunk(size_t size) : bytes(new char[size]), capacity(size) {}
    std::unique_ptr<char[]> bytes;
    size_t capacity;
    std::atomic<size_t> committed{0};
    std::atomic<bool> sealed{false};
    size_t consumed = 0;  // the reading thread's alone
  };

  bool BeginChunk(size_t size);
  Chunk* Front();
  void PopFront();
  void CountDropped();

  std::mutex mutex_;
  std::deque<Chunk*> chunks_;        // in order; the last is the open one
  std::vector<Chunk*> spare_;
  std::atomic<size_t> queuedBytes_{0};
  std::atomic<size_t> unreported_{0};
  std::atomic<uint64_t> dropped_{0};
  // The filling thread's: the open chunk, its bytes, the first free one
  // and its end.
  Chunk* open_ = nullptr;
  char* openBegin_ = nullptr;
  char* openAt_ = nullptr;
  char* openEnd_ = nullptr;
};

}  // namespace quillmark
