#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/sender_handle.hpp"

// A broadcast channel: every subscriber receives, in order, each message sent after it
// subscribed. The channel holds the last `capacity` messages; sending never waits and overwrites
// the oldest. A subscriber that falls further behind is told how many messages it missed and
// goes on with the oldest one still held. Messages are shared between subscribers, not copied.
//
// A receiver can wait without blocking a thread: when try_recv reports Empty, register a
// one-shot waker; it is called when a message arrives or the last sender is gone, from the
// thread that sent or dropped (keep it short: post to an executor and return).
namespace zinth::broadcast {

// Not a zinth::Error: each kind is a state the receiver branches on (wait, resynchronise, stop),
// with no context text to carry.
enum class RecvErrorKind {
    Empty,    // nothing new yet
    Lagged,   // `skipped` messages were overwritten before this receiver read them
    Closed,   // every sender is gone and everything held has been read
    Timeout,  // recv_until / recv_for: the deadline passed
};

struct RecvError {
    RecvErrorKind kind;
    std::uint64_t skipped = 0;  // for Lagged
};

template <class T>
using Message = std::shared_ptr<const T>;

template <class T>
class Receiver;

namespace detail {

template <class T>
struct Core {
    explicit Core(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::condition_variable ready;  // for blocking receivers
    std::vector<Message<T>> slots;  // message number n sits in slot n % capacity
    std::uint64_t sent = 0;         // number of messages sent so far (with receivers present)
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::uint64_t next_waker_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;

    std::uint64_t oldest_held() const { return sent > slots.size() ? sent - slots.size() : 0; }

    // Wakes everything that waits; called with the lock held, runs the wakers after unlocking.
    void wake_all(std::unique_lock<std::mutex>& lock) {
        auto due = std::move(wakers);
        wakers.clear();
        lock.unlock();
        ready.notify_all();
        for (auto& [id, waker] : due) waker();
    }
    void last_sender_gone(std::unique_lock<std::mutex>& lock) { wake_all(lock); }
};

}  // namespace detail

template <class T>
class Sender : public zinth::detail::SenderHandle<detail::Core<T>> {
public:
    explicit Sender(std::size_t capacity = 256)
        : zinth::detail::SenderHandle<detail::Core<T>>(std::make_shared<detail::Core<T>>(capacity)) {}

    // Never waits. Returns the number of subscribers the message reaches; with none it is dropped.
    std::size_t send(T value) const { return send(std::make_shared<const T>(std::move(value))); }
    std::size_t send(Message<T> message) const {
        const auto& core = this->core();
        if (!core) return 0;
        std::unique_lock lock(core->mutex);
        std::size_t receivers = core->receivers;
        if (receivers == 0) return 0;
        auto& slot = core->slots[core->sent % core->slots.size()];
        Message<T> overwritten = std::move(slot);  // released after the lock
        slot = std::move(message);
        ++core->sent;
        core->wake_all(lock);
        return receivers;
    }

    // A receiver of every message sent from now on.
    Receiver<T> subscribe() const { return Receiver<T>(this->core()); }

    std::size_t receiver_count() const {
        const auto& core = this->core();
        if (!core) return 0;
        std::lock_guard lock(core->mutex);
        return core->receivers;
    }
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // detached: reports Closed
    Receiver(Receiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_), waker_id_(std::exchange(other.waker_id_, 0)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            next_ = other.next_;
            waker_id_ = std::exchange(other.waker_id_, 0);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    std::expected<Message<T>, RecvError> try_recv() {
        if (!core_) return std::unexpected(RecvError{RecvErrorKind::Closed});
        std::lock_guard lock(core_->mutex);
        return take(RecvErrorKind::Empty);
    }

    // Blocks the calling thread; for threads that have nothing else to wait on, and tests.
    std::expected<Message<T>, RecvError> recv() {
        if (!core_) return std::unexpected(RecvError{RecvErrorKind::Closed});
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return ready_locked(); });
        return take(RecvErrorKind::Closed);
    }

    template <class Clock, class Duration>
    std::expected<Message<T>, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        if (!core_) return std::unexpected(RecvError{RecvErrorKind::Closed});
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_until(lock, deadline, [&] { return ready_locked(); });
        return take(RecvErrorKind::Timeout);
    }

    template <class Rep, class Period>
    std::expected<Message<T>, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // Registers a one-shot waker, replacing one registered before. When try_recv would already
    // report something other than Empty, the waker runs at once on the calling thread. It may
    // run after this receiver is gone, so it must own (or weakly hold) whatever it touches.
    void set_waker(std::function<void()> waker) {
        if (!core_) {
            waker();
            return;
        }
        std::unique_lock lock(core_->mutex);
        remove_waker_locked();
        if (ready_locked()) {
            lock.unlock();
            waker();
            return;
        }
        waker_id_ = core_->next_waker_id++;
        core_->wakers.emplace_back(waker_id_, std::move(waker));
    }

    void clear_waker() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        remove_waker_locked();
    }

private:
    friend class Sender<T>;
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        next_ = core_->sent;
    }

    bool ready_locked() const { return next_ < core_->sent || core_->senders == 0; }

    // Called with the lock held; `idle` is the error when nothing is new and senders remain.
    std::expected<Message<T>, RecvError> take(RecvErrorKind idle) {
        std::uint64_t oldest = core_->oldest_held();
        if (next_ < oldest) {
            RecvError lag{RecvErrorKind::Lagged, oldest - next_};
            next_ = oldest;
            return std::unexpected(lag);
        }
        if (next_ < core_->sent) return core_->slots[next_++ % core_->slots.size()];
        return std::unexpected(RecvError{core_->senders == 0 ? RecvErrorKind::Closed : idle});
    }

    void remove_waker_locked() {
        if (waker_id_ == 0) return;
        std::erase_if(core_->wakers, [&](const auto& w) { return w.first == waker_id_; });
        waker_id_ = 0;
    }

    void release() {
        if (!core_) return;
        std::vector<Message<T>> dropped;
        {
            std::lock_guard lock(core_->mutex);
            remove_waker_locked();
            // With no subscriber left nobody can read the held messages: free them.
            if (--core_->receivers == 0) {
                dropped.swap(core_->slots);
                core_->slots.resize(dropped.size());
            }
        }
        core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
    std::uint64_t next_ = 0;     // number of the next message to read
    std::uint64_t waker_id_ = 0;  // 0: none registered
};

}  // namespace zinth::broadcast
