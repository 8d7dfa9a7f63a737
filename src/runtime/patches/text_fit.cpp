#include "runtime/patches/text_fit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "runtime/patches/game_patching.h"

namespace Runtime::Patches {

namespace {

constexpr u32 SpeechBubbleCall = 0xA27BF9;
constexpr u32 SpeechBubbleSizeMove = 0xA27AD2;
constexpr u32 TextFunction = 0x2C590;
constexpr std::size_t TextScaleOffset = 356;

std::atomic<s32> text_fit_state{TextFitUndecided};
// The game's text function, saved when the call is retargeted; read by the hook.
std::atomic<u64> text_function{0};

// One cached text: the game's text and what is shown in its place (the same pointer when the
// text stays as it is).
struct FittedText {
    const char* text;
    const char* fitted;
    FittedText* next_retired;
};

// Entries replaced by a newer one (the game moved a text, or two threads built the same entry).
// The game may still hold their fitted text, so they are kept, linked here.
std::atomic<FittedText*> retired_texts{nullptr};

// One text table's cache: claimed by a compare-and-swap of `table` from null; `entries` (count
// slots) is published after `count`.
struct TextTableCache {
    std::atomic<const void*> table{nullptr};
    std::atomic<u32> count{0};
    std::atomic<std::atomic<FittedText*>*> entries{nullptr};
};
TextTableCache text_table_caches[4];

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes of markup that start at `at` (a '#'), or 0 when the '#' is an ordinary byte.
std::size_t MarkupLength(const char* bytes, std::size_t at, std::size_t length) {
    const std::size_t rest = length - at;
    // "#/" and a closing tag's letters.
    if (rest > 2 && bytes[at + 1] == '/' && IsLetter(bytes[at + 2])) {
        std::size_t end = at + 2;
        while (end < length && IsLetter(bytes[end])) {
            ++end;
        }
        return end - at;
    }
    // One or two letters, then arguments in parentheses up to the first ')'.
    if (rest > 2 && IsLetter(bytes[at + 1])) {
        std::size_t open = at + 2;
        if (open < length && IsLetter(bytes[open])) {
            ++open;
        }
        if (open < length && bytes[open] == '(') {
            const void* const close = std::memchr(bytes + open, ')', length - open);
            if (close != nullptr) {
                return static_cast<const char*>(close) - (bytes + at) + 1;
            }
        }
    }
    // The "#i" marker, unless a blank follows it.
    if (rest > 2 && bytes[at + 1] == 'i' && bytes[at + 2] != ' ' && bytes[at + 2] != '\n') {
        return 2;
    }
    return 0;
}

// Joins the lines of a text with spaces (step 5 of the fit); returns the joined length.
std::size_t JoinLines(const char* text, std::size_t length, char* out) {
    std::size_t joined = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '\n') {
            out[joined++] = text[i];
        } else if (joined == 0 || out[joined - 1] == ' ' || i + 1 == length) {
            // Dropped: at the start, after a space or at the very end.
        } else if (text[i + 1] == ' ') {
            out[joined++] = ' ';
            ++i;
        } else {
            out[joined++] = ' ';
        }
    }
    out[joined] = '\0';
    return joined;
}

// The text fitted into two lines, a fresh allocation, or null when it stays as it is.
char* FitIntoTwoLines(const char* text) {
    const std::size_t length = std::strlen(text);
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < length; ++i) {
        breaks += text[i] == '\n' ? 1 : 0;
    }
    if (breaks < 2 || std::memchr(text, ' ', length) == nullptr) {
        return nullptr;
    }
    char* const joined = static_cast<char*>(std::malloc(length + 1));
    if (joined == nullptr) {
        return nullptr;
    }
    const std::size_t joined_length = JoinLines(text, length, joined);
    std::size_t best = 0;
    u32 best_width = TextFitLineLimit;
    for (std::size_t p = 1; joined_length >= 3 && p <= joined_length - 2; ++p) {
        if (joined[p] != ' ') {
            continue;
        }
        const u32 left = VisibleTextWidth(joined, p);
        const u32 right = VisibleTextWidth(joined + p + 1, joined_length - p - 1);
        const u32 width = left > right ? left : right;
        if (width < best_width) {
            best_width = width;
            best = p;
        }
    }
    if (best == 0) {
        std::free(joined);
        return nullptr;
    }
    joined[best] = '\n';
    return joined;
}

// The cache of a table with `count` strings, claiming a free slot; null when it cannot be used.
std::atomic<FittedText*>* TableEntries(const void* table, u32 count) {
    for (TextTableCache& cache : text_table_caches) {
        const void* holder = cache.table.load(std::memory_order_acquire);
        if (holder == nullptr) {
            if (cache.table.compare_exchange_strong(holder, table, std::memory_order_acq_rel)) {
                auto* const entries =
                    static_cast<std::atomic<FittedText*>*>(std::calloc(count, sizeof(FittedText*)));
                if (entries == nullptr) {
                    return nullptr;
                }
                cache.count.store(count, std::memory_order_relaxed);
                cache.entries.store(entries, std::memory_order_release);
                return entries;
            }
            // Another thread claimed it first; `holder` now names its table.
        }
        if (holder == table) {
            std::atomic<FittedText*>* const entries = cache.entries.load(std::memory_order_acquire);
            if (entries == nullptr || cache.count.load(std::memory_order_relaxed) != count) {
                return nullptr;
            }
            return entries;
        }
    }
    return nullptr;
}

} // namespace

bool TextFitEnabled() {
    s32 state = text_fit_state.load(std::memory_order_acquire);
    if (state == TextFitUndecided) {
        const char* const value = std::getenv("ZQ_TEXT_FIT");
        const s32 decided = value != nullptr && value[0] == '0' ? TextFitOff : TextFitOn;
        // A racing thread decides the same; one set by the text language stays.
        text_fit_state.compare_exchange_strong(state, decided, std::memory_order_acq_rel);
        state = text_fit_state.load(std::memory_order_acquire);
    }
    return state == TextFitOn;
}

void SetTextFitState(TextFitState state) {
    text_fit_state.store(state, std::memory_order_release);
}

u32 VisibleTextWidth(const char* bytes, std::size_t length) {
    u32 width = 0;
    std::size_t i = 0;
    while (i < length) {
        const u8 c = static_cast<u8>(bytes[i]);
        if ((c & 0xC0) == 0x80) {
            ++i;
            continue;
        }
        if (c == '#') {
            const std::size_t markup = MarkupLength(bytes, i, length);
            if (markup != 0) {
                i += markup;
                continue;
            }
        }
        ++width;
        ++i;
    }
    return width;
}

const char* FitTextToTwoLines(const void* table, u32 index, const char* text) {
    if (!TextFitEnabled() || text == nullptr || table == nullptr) {
        return text;
    }
    u32 count;
    std::memcpy(&count, static_cast<const u8*>(table) + 20, sizeof(count));
    if (index >= count) {
        return text;
    }
    std::atomic<FittedText*>* const entries = TableEntries(table, count);
    if (entries == nullptr) {
        return text;
    }
    const FittedText* const cached = entries[index].load(std::memory_order_acquire);
    if (cached != nullptr && cached->text == text) {
        return cached->fitted;
    }
    auto* const entry = static_cast<FittedText*>(std::malloc(sizeof(FittedText)));
    if (entry == nullptr) {
        return text;
    }
    const char* const fitted = FitIntoTwoLines(text);
    *entry = FittedText{text, fitted != nullptr ? fitted : text, nullptr};
    FittedText* const replaced = entries[index].exchange(entry, std::memory_order_acq_rel);
    if (replaced != nullptr) {
        replaced->next_retired = retired_texts.load(std::memory_order_relaxed);
        while (!retired_texts.compare_exchange_weak(replaced->next_retired, replaced,
                                                    std::memory_order_release,
                                                    std::memory_order_relaxed)) {
        }
    }
    return entry->fitted;
}

u64 SpeechBubbleHook(void* text_object, const char* text) {
    const auto function = reinterpret_cast<u64 (*)(void*, const char*)>(
        text_function.load(std::memory_order_acquire));
    if (!TextFitEnabled() || text == nullptr) {
        return function(text_object, text);
    }
    u32 lines = 1;
    for (std::size_t i = 0; i < 256 && text[i] != '\0'; ++i) {
        lines += text[i] == '\n' ? 1 : 0;
    }
    if (lines <= 2) {
        return function(text_object, text);
    }
    f32* const scale = reinterpret_cast<f32*>(static_cast<u8*>(text_object) + TextScaleOffset);
    const f32 saved[2] = {scale[0], scale[1]};
    scale[0] = scale[0] * 2.32f / static_cast<f32>(lines);
    scale[1] = scale[1] * 2.32f / static_cast<f32>(lines);
    const u64 result = function(text_object, text);
    scale[0] = saved[0];
    scale[1] = saved[1];
    return result;
}

void InstallSpeechBubbleHook(const GuestImage& image) {
    const u32 call = GameOffset(SpeechBubbleCall);
    const u32 size_move = GameOffset(SpeechBubbleSizeMove);
    const u32 function = GameOffset(TextFunction);
    const bool same = call != 0 && size_move != 0 && function != 0 &&
                      image.SegmentOf(call - 11, 16) != nullptr &&
                      image.SegmentOf(size_move, 5) != nullptr &&
                      MatchGameBytes(image, SpeechBubbleCall - 11, "488DB424800000004C89F7E8") &&
                      MatchGameBytes(image, SpeechBubbleSizeMove, "BEEE0C0000") &&
                      IsCallToGameOffset(image, SpeechBubbleCall, TextFunction);
    if (!same) {
        std::printf("Speech bubbles: the game differs from v01.04 here; three-line text may "
                    "overflow\n");
        return;
    }
    u8* const page = TakeHookPage();
    EmitRaxJump(page, reinterpret_cast<u64>(&SpeechBubbleHook));
    ProtectHookPage(page, PROT_READ | PROT_EXEC);
    text_function.store(image.Address(function), std::memory_order_release);
    if (!WriteGameRel32(image, SpeechBubbleCall + 1, reinterpret_cast<u64>(page))) {
        std::printf("Speech bubbles: hook not reachable; three-line text may overflow\n");
    }
}

} // namespace Runtime::Patches
