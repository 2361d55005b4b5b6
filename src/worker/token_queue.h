#pragma once
// Bounded queues the worker uses as semaphores and hand-over channels.
// Thread safety: both classes are safe for concurrent use by any number of threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tidemark::worker {

// TokenQueue is a counting semaphore whose fill level can be read at any time without taking
// a token: the worker's concurrency queue (the shutdown drain polls its fill level) and the
// per-object part-thread limit. A capacity below 1 is taken as 1 so that Put can never block
// forever on an empty queue.
class TokenQueue {
 public:
  explicit TokenQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  TokenQueue(const TokenQueue&) = delete;
  TokenQueue& operator=(const TokenQueue&) = delete;

  // Put adds one token, waiting while the queue is full.
  void Put() {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return len_ < capacity_; });
    ++len_;
    notEmpty_.notify_one();
  }
  // Take removes one token; taking from an empty queue waits for a Put.
  void Take() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return len_ > 0; });
    --len_;
    notFull_.notify_one();
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return len_;
  }
  size_t Cap() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  size_t len_ = 0;
};

// Channel is a bounded FIFO hand-over queue; Close wakes every waiter. Receive returns nothing
// once the channel is closed and drained.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Send waits while the channel is full; a send on a closed channel is dropped (false).
  bool Send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  // TryReceive takes a value without waiting; `closed` tells a closed and drained channel.
  std::optional<T> TryReceive(bool* closed = nullptr) {
    std::lock_guard lk(mu_);
    if (closed) *closed = closed_ && q_.empty();
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  // Waits up to `d` for a value or the close; returns true when either arrived.
  template <class Duration>
  bool WaitFor(Duration d) {
    std::unique_lock lk(mu_);
    return notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tidemark::worker
