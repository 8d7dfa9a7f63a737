#pragma once

// The FIFO of blocked waiters of one semaphore or event flag. Waiters live on their threads'
// stacks and link themselves through their `next` member; the list is only touched under the
// owning registry's mutex.

namespace Libraries::Kernel {

template <typename Waiter>
class WaiterList {
public:
    bool Empty() const { return head_ == nullptr; }

    void PushBack(Waiter* waiter) {
        waiter->next = nullptr;
        if (tail_ != nullptr) {
            tail_->next = waiter;
        } else {
            head_ = waiter;
        }
        tail_ = waiter;
    }

    void Remove(Waiter* waiter) {
        RemoveIf([waiter](Waiter* candidate) { return candidate == waiter; });
    }

    /// Walks the waiters from head to tail and unlinks each one for which `take` returns true.
    /// `take` may hand the waiter its result and signal it: the woken thread cannot leave before
    /// the registry mutex is released, and the walk does not touch the waiter after `take`.
    template <typename Take>
    void RemoveIf(Take&& take) {
        Waiter* previous = nullptr;
        Waiter* waiter = head_;
        while (waiter != nullptr) {
            Waiter* const next = waiter->next;
            if (take(waiter)) {
                if (previous != nullptr) {
                    previous->next = next;
                } else {
                    head_ = next;
                }
                if (tail_ == waiter) {
                    tail_ = previous;
                }
            } else {
                previous = waiter;
            }
            waiter = next;
        }
    }

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

} // namespace Libraries::Kernel
