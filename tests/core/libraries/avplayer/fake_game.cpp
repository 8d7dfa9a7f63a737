/*
 * Plays the game's side towards a media player under test. Init hands out a record of static
 * callbacks whose object pointer is this instance, and the callbacks turn it back with Self before
 * they touch state. Both allocators go through Take and both deallocators through Give, with a
 * flag telling texture blocks apart. The player may call from its own threads, so a mutex guards
 * the lists and the hook, and the game has to outlive any player made from its record.
 */
#include "fake_game.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace AvPlayerTest {

FakeGame::FakeGame(std::vector<u8> file) : file_{std::move(file)} {
}

FakeGame::~FakeGame() {
    for (auto& [memory, block] : live_) {
        munmap(block.mapping, block.mapping_size);
    }
}

FakeGame& FakeGame::Self(void* object) {
    return *static_cast<FakeGame*>(object);
}

InitRecord FakeGame::Init(bool auto_start, s32 buffers) const {
    InitRecord init{};
    void* self = const_cast<FakeGame*>(this);
    init.memory = {self, &Allocate, &Deallocate, &AllocateTexture, &DeallocateTexture};
    init.file = {self, &Open, &Close, &ReadOffset, &Size};
    init.event = {self, &Event};
    init.num_output_video_framebuffers = buffers;
    init.auto_start = auto_start;
    return init;
}

void* FakeGame::Take(u32 alignment, u32 size, bool texture) {
    std::scoped_lock lock{mutex_};
    // Recorded before the refusal test, so refused requests take an index too and show up in
    // Allocations.
    allocations_.push_back({alignment, size, texture});
    const int index = static_cast<int>(allocations_.size()) - 1;
    if (refuse_after_ >= 0 && index >= refuse_after_ && index < refuse_after_ + refuse_count_) {
        return nullptr;
    }
    // [guard page][block, ending as close to the upper guard as the alignment allows][guard page]
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Adding the alignment leaves room for rounding the start down. With 4096-byte pages, size 100
    // and alignment 64 give a body of 4096 bytes and a block that starts 128 bytes below the upper
    // guard; size 4096 with alignment 256 gives 8192 bytes and a block that ends exactly at the
    // guard.
    const std::size_t body = (size + alignment + page - 1) / page * page;
    const std::size_t mapping_size = body + 2 * page;
    auto* mapping = static_cast<u8*>(
        mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    mprotect(mapping, page, PROT_NONE);
    mprotect(mapping + page + body, page, PROT_NONE);
    const uintptr_t end = reinterpret_cast<uintptr_t>(mapping + page + body);
    void* memory = reinterpret_cast<void*>((end - size) / alignment * alignment);
    live_[memory] = Block{mapping, mapping_size, texture};
    return memory;
}

void FakeGame::Give(void* memory, bool texture) {
    std::scoped_lock lock{mutex_};
    const auto found = live_.find(memory);
    // ASSERT_NE returns from this function, so an unknown or twice freed pointer reaches neither
    // munmap nor erase. A mismatched deallocator is only reported, and the block is still
    // released.
    ASSERT_NE(found, live_.end()) << "the player freed a block the game never gave it";
    EXPECT_EQ(found->second.texture, texture) << "freed through the other deallocator";
    munmap(found->second.mapping, found->second.mapping_size);
    live_.erase(found);
}

void* FakeGame::Allocate(void* object, u32 alignment, u32 size) {
    return Self(object).Take(alignment, size, false);
}
void* FakeGame::AllocateTexture(void* object, u32 alignment, u32 size) {
    return Self(object).Take(alignment, size, true);
}
void FakeGame::Deallocate(void* object, void* memory) {
    Self(object).Give(memory, false);
}
void FakeGame::DeallocateTexture(void* object, void* memory) {
    Self(object).Give(memory, true);
}

std::vector<Allocation> FakeGame::Allocations() const {
    std::scoped_lock lock{mutex_};
    return allocations_;
}

std::size_t FakeGame::LiveBlocks() const {
    std::scoped_lock lock{mutex_};
    return live_.size();
}

void FakeGame::RefuseAllocations(int after, int count) {
    std::scoped_lock lock{mutex_};
    // Counts from the requests made so far: with five recorded, after 2 and count 1 refuse index
    // 7, the third request from now. A new call replaces the previous window.
    refuse_after_ = static_cast<int>(allocations_.size()) + after;
    refuse_count_ = count;
}

s32 FakeGame::Open(void* object, const char*) {
    FakeGame& self = Self(object);
    std::scoped_lock lock{self.mutex_};
    ++self.opens_;
    // An empty movie makes opening fail, though the attempt is still counted.
    return self.file_.empty() ? -1 : 3;
}

s32 FakeGame::Close(void* object) {
    FakeGame& self = Self(object);
    std::scoped_lock lock{self.mutex_};
    ++self.closes_;
    return 0;
}

s32 FakeGame::ReadOffset(void* object, u8* buffer, u64 position, u32 length) {
    FakeGame& self = Self(object);
    // Runs without the mutex, as the limit is atomic and file_ is not changed after construction.
    // With 100 bytes and a limit of 60, a read of 32 at 40 returns 20 bytes and the next one at 60
    // returns -12.
    const u64 fail_from = self.fail_reads_from_.load();
    if (position >= fail_from) {
        return -12;
    }
    if (position >= self.file_.size()) {
        return 0;
    }
    // A read that reaches the failing position delivers only what lies before it.
    const u64 count = std::min<u64>({length, self.file_.size() - position, fail_from - position});
    std::memcpy(buffer, self.file_.data() + position, count);
    return static_cast<s32>(count);
}

u64 FakeGame::Size(void* object) {
    return Self(object).file_.size();
}

void FakeGame::SetEventHook(std::function<void(s32)> hook) {
    std::scoped_lock lock{mutex_};
    hook_ = std::move(hook);
}

void FakeGame::Event(void* object, s32 id, s32, void* data) {
    FakeGame& self = Self(object);
    std::function<void(s32)> hook;
    {
        std::scoped_lock lock{self.mutex_};
        // Copied under the lock but called after its release, so the hook may itself call Events
        // or CountEvents, which take the same non-recursive mutex.
        hook = self.hook_;
        u32 payload = 0;
        if (data != nullptr) {
            std::memcpy(&payload, data, sizeof(payload));
        }
        self.events_.push_back({id, payload});
    }
    self.event_recorded_.notify_all();
    if (hook) {
        hook(id);
    }
}

std::vector<RecordedEvent> FakeGame::Events() const {
    std::scoped_lock lock{mutex_};
    return events_;
}

int FakeGame::CountEvents(PlayerEventId id) const {
    std::scoped_lock lock{mutex_};
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [id](const auto& e) {
        return e.id == static_cast<s32>(id);
    }));
}

bool FakeGame::WaitUntil(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                         std::chrono::milliseconds guard) {
    std::unique_lock lock{mutex_};
    // The predicate is tested before the first wait, so events recorded earlier count. It runs
    // with mutex_ held and must not call back into methods that lock it, such as Events.
    return event_recorded_.wait_for(lock, guard, [&] { return done(events_); });
}

bool FakeGame::WaitForEvent(PlayerEventId id, int count, std::chrono::milliseconds guard) {
    return WaitUntil(
        [&](const std::vector<RecordedEvent>& events) {
            return std::count_if(events.begin(), events.end(), [id](const auto& e) {
                       return e.id == static_cast<s32>(id);
                   }) >= count;
        },
        guard);
}

} // namespace AvPlayerTest
