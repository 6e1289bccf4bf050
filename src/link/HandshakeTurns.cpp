#include "link/HandshakeTurns.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/EventLoop.h"

namespace quillmark {

namespace {

// A few threads: the crypto is bounded by the cores it may use, beside the
// event thread and everything else on the machine.
class Crypto {
 public:
  static Crypto& Threads() {
    static Crypto crypto;
    return crypto;
  }

  void Take(std::function<void()> step, std::function<void()> after) {
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) {
        const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
      }
      waiting_.push_back({std::move(step), std::move(after)});
    }
    wake_.notify_one();
  }

  void Drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return waiting_.empty() && running_ == 0; });
  }

  ~Crypto() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Turn {
    std::function<void()> step, after;
  };

  void Run() {
    for (;;) {
      Turn turn;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
        if (stop_) return;
        turn = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
      }
      turn.step();
      // What the step held goes here, before the event loop can drop the rest.
      turn.step = nullptr;
      bool post = false;
      {
        std::lock_guard lock(mutex_);
        finished_.push_back(std::move(turn.after));
        post = !backPosted_;
        backPosted_ = true;
        --running_;
      }
      if (post) asio::post(EventLoop(), [this] { Back(); });
      idle_.notify_all();
    }
  }

  // On the event loop: a few finished steps' sequels per turn of the loop,
  // so that a storm's sequels take turns with the terminals in session too.
  void Back() {
    std::vector<std::function<void()>> batch;
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      while (!finished_.empty() && batch.size() < kSequelsPerTurn) {
        batch.push_back(std::move(finished_.front()));
        finished_.pop_front();
      }
      more = backPosted_ = !finished_.empty();
    }
    for (auto& after : batch) after();
    // Behind whatever became ready meanwhile.
    if (more) asio::post(EventLoop(), [this] { Back(); });
  }

  static constexpr size_t kSequelsPerTurn = 8;

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Turn> waiting_;
  std::deque<std::function<void()>> finished_;
  bool backPosted_ = false;  // a Back() is on its way
  size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The steps taken on the event loop, a few per turn.
class Here {
 public:
  static Here& Turns() {
    static Here* here = new Here();
    return *here;
  }
  void Take(std::function<void()> step, std::function<void()> after) {
    waiting_.push_back({std::move(step), std::move(after)});
    Schedule();
  }

 private:
  void Schedule() {
    if (posted_ || waiting_.empty()) return;
    posted_ = true;
    asio::post(EventLoop(), [this] {
      posted_ = false;
      for (size_t i = 0; i < HandshakeTurns::kStepsPerTurn && !waiting_.empty(); ++i) {
        auto [step, after] = std::move(waiting_.front());
        waiting_.pop_front();
        step();
        after();
      }
      // Behind whatever became ready meanwhile.
      Schedule();
    });
  }

  std::deque<std::pair<std::function<void()>, std::function<void()>>> waiting_;
  bool posted_ = false;
};

}  // namespace

void HandshakeTurns::TakeHere(std::function<void()> step, std::function<void()> after) {
  Here::Turns().Take(std::move(step), std::move(after));
}

void HandshakeTurns::Take(std::function<void()> step, std::function<void()> after) {
  Crypto::Threads().Take(std::move(step), std::move(after));
}

void HandshakeTurns::Drain() { Crypto::Threads().Drain(); }

}  // namespace quillmark
