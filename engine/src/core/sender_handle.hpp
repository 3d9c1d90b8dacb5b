#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zinth::detail {

// The copyable sending side of a channel: copies are counted in `Core::senders` under
// `Core::mutex`, and the last one to go calls `Core::last_sender_gone(lock)` with the lock held
// (it may unlock), so that receivers learn that nothing more will come.
template <class Core>
class SenderHandle {
public:
    SenderHandle() = default;
    explicit SenderHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    SenderHandle(const SenderHandle& other) : core_(other.core_) { attach(); }
    SenderHandle(SenderHandle&&) noexcept = default;
    SenderHandle& operator=(const SenderHandle& other) {
        if (this != &other) {
            detach();
            core_ = other.core_;
            attach();
        }
        return *this;
    }
    SenderHandle& operator=(SenderHandle&& other) noexcept {
        if (this != &other) {
            detach();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SenderHandle() { detach(); }

protected:
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        std::unique_lock lock(core_->mutex);
        if (--core_->senders == 0) core_->last_sender_gone(lock);
        if (lock.owns_lock()) lock.unlock();
        core_.reset();
    }

    std::shared_ptr<Core> core_;
};

}  // namespace zinth::detail
