#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "core/sender_handle.hpp"

// Bounded queues between threads. Senders never wait: an item that finds the queue full is
// handed back and the caller drops it. The receiver waits, with or without a deadline on the
// steady clock. Either side learns when the other one is gone: once every sender is dropped the
// receiver drains what is queued and then sees Disconnected; once the receiver is dropped every
// send fails with Disconnected.
namespace zinth::channel {

enum class SendFailure { Full, Disconnected };

// Not a zinth::Error: a full or closed queue is a state the sender branches on, and the item
// comes back with it.
template <class T>
struct TrySendError {
    SendFailure reason;
    T item;  // the item that was not queued
};

// Not a zinth::Error: each value is a state the receiver branches on (poll again, give up).
enum class RecvError {
    Empty,         // try_recv: nothing queued yet
    Timeout,       // recv_until / recv_for: the deadline passed
    Disconnected,  // every sender is gone and the queue is drained
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);

namespace detail {

template <class T>
struct Core {
    explicit Core(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;

    void last_sender_gone(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        ready.notify_all();
    }
};

}  // namespace detail

template <class T>
class Sender : public zinth::detail::SenderHandle<detail::Core<T>> {
public:
    Sender() = default;  // detached: every send fails with Disconnected

    // Never waits.
    std::expected<void, TrySendError<T>> try_send(T item) const {
        const auto& core = this->core();
        if (!core) return std::unexpected(TrySendError<T>{SendFailure::Disconnected, std::move(item)});
        {
            std::lock_guard lock(core->mutex);
            if (!core->receiver_alive)
                return std::unexpected(TrySendError<T>{SendFailure::Disconnected, std::move(item)});
            if (core->items.size() >= core->capacity)
                return std::unexpected(TrySendError<T>{SendFailure::Full, std::move(item)});
            core->items.push_back(std::move(item));
        }
        core->ready.notify_one();
        return {};
    }

    // True once the receiver has been dropped (or this sender is detached).
    bool is_disconnected() const {
        const auto& core = this->core();
        if (!core) return true;
        std::lock_guard lock(core->mutex);
        return !core->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::Core<T>> core)
        : zinth::detail::SenderHandle<detail::Core<T>>(std::move(core)) {}
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // detached: every receive reports Disconnected
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::expected<T, RecvError> try_recv() {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::lock_guard lock(core_->mutex);
        return take(RecvError::Empty);
    }

    // Waits until an item arrives or every sender is gone.
    std::expected<T, RecvError> recv() {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
        return take(RecvError::Disconnected);
    }

    template <class Clock, class Duration>
    std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_until(lock, deadline, [&] { return !core_->items.empty() || core_->senders == 0; });
        return take(RecvError::Timeout);
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // Drops the queued items and makes every further send fail with Disconnected.
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->items);
        }
        core_.reset();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

    // Called with the lock held; `idle` is the error for an empty queue with senders left.
    std::expected<T, RecvError> take(RecvError idle) {
        if (!core_->items.empty()) {
            T item = std::move(core_->items.front());
            core_->items.pop_front();
            return item;
        }
        return std::unexpected(core_->senders == 0 ? RecvError::Disconnected : idle);
    }

    std::shared_ptr<detail::Core<T>> core_;
};

// A channel that holds at most `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto core = std::make_shared<detail::Core<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

// The one-slot wake-up signal: while one signal is pending, further signals are dropped.
using Signal = std::monostate;
inline std::pair<Sender<Signal>, Receiver<Signal>> wake_signal() { return bounded<Signal>(1); }

}  // namespace zinth::channel
