/*
 * Hands trace records from one filling thread to one reading thread through a queue of chunks. The
 * filler reserves room in the last chunk and begins another when a record does not fit; the reader
 * drains from the front and pops a chunk once it is sealed. The mutex guards the queue and the
 * spare list, while the bytes pass over through each chunk's atomics.
 */
#include "common/TraceBuffer.h"

namespace quillmark {

namespace {
constexpr size_t kSpareChunks = 16;
}

TraceBuffer::~TraceBuffer() {
  for (Chunk* c : chunks_) delete c;
  for (Chunk* c : spare_) delete c;
}

char* TraceBuffer::Reserve(size_t size, bool& chunkBegun) {
  chunkBegun = false;
  if (char* at = TryReserve(size)) return at;
  if (!BeginChunk(size)) {
    CountDropped();
    return nullptr;
  }
  chunkBegun = true;
  // Cannot fail: the new chunk is empty and holds at least `size` bytes.
  return TryReserve(size);
}

bool TraceBuffer::BeginChunk(size_t size) {
  const size_t capacity = size > kChunk ? size : kChunk;
  // Checked before the lock: while the disk is stuck, each record costs a
  // load, not a lock.
  if (queuedBytes_.load(std::memory_order_relaxed) + capacity > kMaxBacklog) return false;
  std::lock_guard lock(mutex_);
  Chunk* chunk = nullptr;
  if (capacity == kChunk && !spare_.empty()) {
    chunk = spare_.back();
    spare_.pop_back();
    chunk->committed.store(0, std::memory_order_relaxed);
    chunk->sealed.store(false, std::memory_order_relaxed);
    chunk->consumed = 0;
  } else {
    chunk = new Chunk(capacity);
  }
  // Sealed only after its last commit, so a reader that sees the seal also sees the final
  // `committed` and may pop the chunk.
  if (open_) open_->sealed.store(true, std::memory_order_release);
  chunks_.push_back(chunk);
  queuedBytes_.fetch_add(capacity, std::memory_order_relaxed);
  open_ = chunk;
  openBegin_ = openAt_ = chunk->bytes.get();
  openEnd_ = openBegin_ + chunk->capacity;
  return true;
}

TraceBuffer::Chunk* TraceBuffer::Front() {
  std::lock_guard lock(mutex_);
  return chunks_.empty() ? nullptr : chunks_.front();
}

void TraceBuffer::PopFront() {
  std::lock_guard lock(mutex_);
  Chunk* chunk = chunks_.front();
  chunks_.pop_front();
  queuedBytes_.fetch_sub(chunk->capacity, std::memory_order_relaxed);
  // Oversized chunks are freed; at most 16 ordinary ones, 4 MiB, wait for reuse.
  if (chunk->capacity == kChunk && spare_.size() < kSpareChunks)
    spare_.push_back(chunk);
  else
    delete chunk;
}

void TraceBuffer::CountDropped() {
  unreported_.fetch_add(1, std::memory_order_relaxed);
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quillmark
