#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/neo_mode.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/draw_commands.h"
#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "runtime/libraries/kernel/misc.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

// Each reader's view of the switch, as 0 or 1.
int WriterSays() {
    u32 span[7]{};
    Libraries::GnmDriver::sceGnmDrawIndexAuto(span, 7, 3, 0x20000000);
    return span[2] == (2 | 0x20000000u) ? 1 : 0;
}
int BlockWriterSays() {
    // The short context block is four dwords longer on the Pro model.
    u32 span[32]{};
    Libraries::GnmDriver::sceGnmDrawInitToDefaultContextState(span, 32);
    return span[13] == 0xC0111000u ? 0 : 1;
}
int KernelSays() {
    return Libraries::Kernel::sceKernelIsNeoMode();
}
int CommandProcessorSays() {
    AmdGpu::Liverpool gpu;
    return gpu.render_backend_count == 16 ? 1 : 0;
}

using Reader = int (*)();
constexpr Reader readers[] = {WriterSays, BlockWriterSays, KernelSays, CommandProcessorSays};

// With the variable as the process started, lets reader `first` read the switch first, then sets
// the variable to the opposite value: every reader, before and after, must give `expected`.
std::string Disagreements(int first, int expected) {
    std::string problems;
    const auto check = [&](const char* when) {
        for (std::size_t i = 0; i < std::size(readers); ++i) {
            if (readers[i]() != expected) {
                problems += fmt::format("reader {} {}\n", i, when);
            }
        }
        if (Common::NeoMode() != expected) {
            problems += fmt::format("NeoMode {}\n", when);
        }
    };
    if (readers[first]() != expected) {
        problems += "first reader\n";
    }
    check("before the change");
    setenv("ZQ_NEO_MODE", expected == 1 ? "0" : "1", 1);
    check("after the change");
    return problems;
}

TEST(NeoModeAgreement, EveryReaderGivesTheFirstReadForTheWholeProcess) {
    struct Case {
        const char* value; // nullptr: unset
        int expected;
    };
    const std::vector<Case> cases = {{nullptr, 0}, {"", 0},  {"0", 0},
                                     {"true", 0},  {"1", 1}, {"10", 1}};
    for (const Case& c : cases) {
        for (int first = 0; first < static_cast<int>(std::size(readers)); ++first) {
            SCOPED_TRACE(fmt::format("first reader {}", first));
            TestSupport::ExpectNoProblemsWithNeoMode(
                c.value, [&] { return Disagreements(first, c.expected); });
        }
    }
}

} // namespace
