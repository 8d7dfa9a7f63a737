#include "video_core/amdgpu/draw_pipe_publication.h"

namespace AmdGpu {

void DrawPipePublication::PublishWrites() {
    unpublished_count_ = 0;
    if (write_position_ == last_published_) {
        return;
    }
    last_published_ = write_position_;
    // Sequentially consistent: orders the packet bytes before the position for the consumer, and
    // this store before the flag test below against the consumer's announcement.
    published_position_.exchange(write_position_);
    WakeConsumer();
}

void DrawPipePublication::WakeConsumer() {
    // Taking the flag makes one wake per announced sleep. A woken consumer clears the flag only
    // once it runs again, and until then every publication found it set and made the system call
    // again. The consumer read the word before it announced its sleep, so the change below,
    // made after the flag was taken, ends its wait.
    if (consumer_sleeping_.load() != 0 && consumer_sleeping_.exchange(0) != 0) {
        wake_word_.fetch_add(1);
        // The library issues the futex wake only when a waiter is registered.
        wake_word_.notify_one();
    }
}

void DrawPipePublication::ForceWakeConsumer() {
    wake_word_.fetch_add(1);
    wake_word_.notify_one();
}

u64 DrawPipePublication::WaitForPublication(u64 seen, const std::stop_token& stop) {
    while (true) {
        // Read before the announcement: a wake that comes after it changes the word, so the wait
        // below returns at once.
        const u32 word = wake_word_.load();
        consumer_sleeping_.exchange(1);
        const u64 published = published_position_.load();
        if (published != seen || stop.stop_requested()) {
            consumer_sleeping_.store(0);
            return published;
        }
        wake_word_.wait(word);
        consumer_sleeping_.store(0);
        // A wake follows a new position: look at it before announcing another sleep, or a
        // producer still publishing would take that announcement and wake this thread again.
        const u64 after = published_position_.load();
        if (after != seen || stop.stop_requested()) {
            return after;
        }
    }
}

} // namespace AmdGpu
