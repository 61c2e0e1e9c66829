#pragma once
// A stream of values from any number of senders to any number of receivers,
// for coroutines of the shared runtime (streamed model output, progress).
//
// close() ends the stream after the values already sent: receivers get every
// one of them and then the end (nullopt). Nothing buffered is ever dropped by
// closing. A receive or send abandoned by cancellation takes or leaves nothing.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qel/base/rt_sync.hpp"

namespace qel::rt {

namespace detail {
// The waiting half of a channel: counts stored values and free places; the
// values themselves live in Channel<T>.
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity);  // 0: unbounded
  ~ChannelCore();
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  awaitable<void> wait_place();   // bounded senders; passes at once when closed
  bool try_place();
  void stored();                  // a value was stored: wake a receiver
  awaitable<void> wait_value();   // passes when a value is stored or when closed
  void removed();                 // a value was taken: free its place
  void close();                   // wakes every waiter, now and later
  std::size_t waiting_senders() const;
  std::size_t waiting_receivers() const;

 private:
  std::shared_ptr<WaitCore> values_;
  std::shared_ptr<WaitCore> places_;  // null when unbounded
};
}  // namespace detail

template <class T>
class Channel {
 public:
  // capacity 0: unbounded; otherwise send waits while capacity values wait.
  explicit Channel(std::size_t capacity = 0) : core_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed: the value is dropped.
  awaitable<bool> send(T value) {
    co_await core_.wait_place();
    co_return store(std::move(value));
  }

  // False when full or closed.
  bool try_send(T value) {
    if (!core_.try_place()) return false;
    return store(std::move(value));
  }

  // The next value in sending order; nullopt once closed and drained.
  awaitable<std::optional<T>> receive() {
    for (;;) {
      co_await core_.wait_value();
      std::unique_lock lock(mu_);
      if (!values_.empty()) {
        std::optional<T> v(std::move(values_.front()));
        values_.pop_front();
        lock.unlock();
        core_.removed();
        co_return v;
      }
      if (closed_) co_return std::nullopt;
      // Woken for a value another receiver took first: wait again.
    }
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    core_.close();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // How many senders wait for a place, and receivers for a value, now: a
  // snapshot that tells a caller a waiter has parked.
  std::size_t waiting_senders() const { return core_.waiting_senders(); }
  std::size_t waiting_receivers() const { return core_.waiting_receivers(); }

 private:
  bool store(T&& value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      values_.push_back(std::move(value));
    }
    core_.stored();
    return true;
  }

  mutable std::mutex mu_;
  std::deque<T> values_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  detail::ChannelCore core_;
};

}  // namespace qel::rt
