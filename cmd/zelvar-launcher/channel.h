// channel<T>: a queue between threads, after the fashion of a Go channel.
// With capacity 0 it is a hand-off: send() returns only once a receiver has
// taken the value. Every member may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace zelvar {

// The value of a channel that carries only signals.
struct empty {};

template <class T>
class channel {
 public:
  using Clock = std::chrono::steady_clock;
  enum class receiveStatus { kValue, kClosed, kTimeout };

  explicit channel(size_t capacity) : capacity_(capacity) {}
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Waits for room (capacity 0: for a receiver to take the value). Returns
  // false, dropping the value, when the channel is closed.
  bool send(T value) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || queue_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    uint64_t mine = ++sent_;
    value_.notify_one();
    if (capacity_ == 0) room_.wait(lock, [&] { return taken_ >= mine; });
    return true;
  }

  // Never waits: drops the value and returns false when there is no room
  // (always, for capacity 0) or the channel is closed.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    ++sent_;
    value_.notify_one();
    return true;
  }

  // Waits for a value; nullopt once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    value_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return takeLocked();
  }

  // As receive(), giving up at `until`. Values left in a closed channel are
  // still received.
  receiveStatus receiveUntil(Clock::time_point until, T* out = nullptr) {
    std::unique_lock lock(mu_);
    if (!value_.wait_until(lock, until, [&] { return closed_ || !queue_.empty(); })) {
      return receiveStatus::kTimeout;
    }
    std::optional<T> v = takeLocked();
    if (!v) return receiveStatus::kClosed;
    if (out != nullptr) *out = std::move(*v);
    return receiveStatus::kValue;
  }

  // Never waits: a value, or nullopt when there is none.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // No value is accepted from now on; values already queued stay receivable.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    value_.notify_all();
    room_.notify_all();
  }

 private:
  std::optional<T> takeLocked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    room_.notify_all();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  // Receivers wait for a value; a value wakes one of them. Senders wait for
  // room, and a hand-off sender for its value to be taken.
  std::condition_variable value_;
  std::condition_variable room_;
  std::deque<T> queue_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace zelvar
