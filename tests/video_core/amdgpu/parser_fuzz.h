#pragma once

// What the parsers' fuzz tests share: random mutations of a PM4 stream (bit flips, random dwords
// and count fields, truncation, duplicated slices, small register offsets with large counts), and
// a case run in a child process so that a stop, a signal or a hang ends only the child.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/types.h"
#include "support/fuzz_cases.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace TestSupport {

/// Applies 1 to 4 random mutations to `s`.
inline void MutatePm4(std::vector<u32>& s, FuzzRng& rng) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations && !s.empty(); ++m) {
        switch (rng() % 6) {
        case 0: // flip a bit
            s[pick(s.size())] ^= 1u << (rng() % 32);
            break;
        case 1: // a random dword
            s[pick(s.size())] = static_cast<u32>(rng());
            break;
        case 2: // a random count field
            s[pick(s.size())] =
                (s[pick(s.size())] & 0xC000FFFFu) | (static_cast<u32>(rng() % 0x4000) << 16);
            break;
        case 3: // truncate
            s.resize(pick(s.size()));
            break;
        case 4: { // duplicate a slice
            const std::size_t from = pick(s.size());
            const std::size_t count = std::min<std::size_t>(1 + pick(16), s.size() - from);
            std::vector<u32> slice(s.begin() + from, s.begin() + from + count);
            s.insert(s.begin() + pick(s.size()), slice.begin(), slice.end());
            break;
        }
        default: // a small offset with a large register count
            s[pick(s.size())] = 0xFFF0 + static_cast<u32>(rng() % 16);
            break;
        }
    }
}

/// Walks `s` as the parsers reach its packets: calls `visit(position, header, length)` for each
/// whole type-3 packet, which returns how many dwords after the packet the parser skips, and stops
/// at a type-0 or type-1 header or at a packet that runs past the end.
template <typename Visit>
void ForEachReachedPacket(std::vector<u32>& s, Visit visit) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const u32 header = s[pos];
        const auto type = AmdGpu::Pm4PacketType(header);
        if (type == AmdGpu::Pm4Type::Type2) {
            ++pos;
            continue;
        }
        if (type != AmdGpu::Pm4Type::Type3) {
            return;
        }
        const std::size_t length = AmdGpu::Pm4Type3Header{header}.PacketDwords();
        if (length > s.size() - pos) {
            return;
        }
        const std::size_t skip = visit(pos, header, length);
        pos += length + skip;
    }
}

/// Child ended by a signal, or killed after the hang guard.
inline constexpr int CaseSignalled = -1;
inline constexpr int CaseHung = -2;

/// Runs `body` (which must end the process itself, with _exit) in a forked child and returns its
/// exit status, CaseSignalled or CaseHung.
inline int RunForkedCase(const std::function<void()>& body) {
    using namespace std::chrono_literals;
    const pid_t child = fork();
    if (child < 0) {
        return CaseSignalled;
    }
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s; // a hang guard only
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200us);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return CaseHung;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : CaseSignalled;
}

/// How a case ended, for a failure message.
inline std::string DescribeCaseEnd(int code) {
    if (code == CaseHung) {
        return "hung";
    }
    if (code == CaseSignalled) {
        return "ended by a signal";
    }
    return "exit status " + std::to_string(code);
}

} // namespace TestSupport
