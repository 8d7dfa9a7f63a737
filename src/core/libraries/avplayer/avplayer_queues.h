#pragma once

// The hand-offs between the player's threads: a queue under its own mutex whose size may be read
// without it (for emptiness tests that a later wait re-checks), and a signal that a waiter can
// leave through its stop token.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace Libraries::AvPlayer {

template <typename T>
class LockedQueue {
public:
    void Push(T value) {
        std::scoped_lock lock{mutex_};
        queue_.push_back(std::move(value));
        size_.store(queue_.size(), std::memory_order_release);
    }

    std::optional<T> Pop() {
        std::scoped_lock lock{mutex_};
        if (queue_.empty()) {
            return std::nullopt;
        }
        T value = std::move(queue_.front());
        queue_.pop_front();
        size_.store(queue_.size(), std::memory_order_release);
        return value;
    }

    /// read(front element) while the queue has one.
    template <typename Read>
    auto PeekFront(Read read) -> std::optional<decltype(read(std::declval<const T&>()))> {
        std::scoped_lock lock{mutex_};
        if (queue_.empty()) {
            return std::nullopt;
        }
        return read(queue_.front());
    }

    /// The size at some recent moment; no lock taken.
    std::size_t Size() const { return size_.load(std::memory_order_acquire); }
    bool Empty() const { return Size() == 0; }

    /// Destroys every element outside the lock (elements give their game memory back).
    void Clear() {
        std::deque<T> taken;
        {
            std::scoped_lock lock{mutex_};
            taken.swap(queue_);
            size_.store(0, std::memory_order_release);
        }
    }

private:
    std::mutex mutex_;
    std::deque<T> queue_;
    std::atomic<std::size_t> size_{0};
};

class QueueSignal {
public:
    void Notify() {
        std::scoped_lock lock{mutex_};
        condition_.notify_all();
    }

    /// Returns the predicate's value once it holds, or false when the wait ended by a stop request.
    template <typename Predicate>
    bool Wait(std::stop_token stop, Predicate predicate) {
        std::unique_lock lock{mutex_};
        return condition_.wait(lock, stop, std::move(predicate));
    }

private:
    std::mutex mutex_;
    std::condition_variable_any condition_;
};

} // namespace Libraries::AvPlayer
