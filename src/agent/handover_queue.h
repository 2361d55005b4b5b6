#pragma once
// A hand-over queue without capacity: Put waits until a taker has the item, so the producer
// never runs ahead of the dispatch threads. Close ends Take for every taker once the last
// item is gone.
// Thread safety: thread-safe; any number of putters and takers.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tidemark::agent {

template <typename T>
class HandoverQueue {
 public:
  // Returns false when the queue was closed before a taker came.
  bool Put(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
    if (closed_) return false;
    slot_ = std::move(item);
    const unsigned long long ticket = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // The next item, or nothing once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  unsigned long long put_ = 0;
  unsigned long long taken_ = 0;
  bool closed_ = false;
};

}  // namespace tidemark::agent
