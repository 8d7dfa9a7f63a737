// The trap stub's bytes against the assembler's encoding of the same instructions (llvm-mc, an
// encoder nobody here wrote).

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "runtime/import_binding.h"

namespace {

// Assembles Intel-syntax text and returns the bytes of every instruction in order; empty when
// llvm-mc is not there or refused the text.
std::vector<u8> Assemble(const std::string& text) {
    const std::string command =
        "printf '" + text +
        "' | llvm-mc -triple=x86_64 -x86-asm-syntax=intel -show-encoding 2>/dev/null";
    std::FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char chunk[512];
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) {
        output += chunk;
    }
    pclose(pipe);
    // Each instruction's line ends in "encoding: [0x48,0x89,0xfe]".
    std::vector<u8> bytes;
    const std::string_view marker = "encoding: [";
    for (std::size_t at = output.find(marker); at != std::string::npos;
         at = output.find(marker, at + 1)) {
        const std::size_t end = output.find(']', at);
        std::size_t byte = output.find("0x", at);
        for (; byte < end; byte = output.find("0x", byte + 2)) {
            bytes.push_back(static_cast<u8>(std::stoul(output.substr(byte + 2, 2), nullptr, 16)));
        }
    }
    return bytes;
}

TEST(TrapStub, EncodesTheFourInstructionsAsTheAssemblerDoes) {
    const struct {
        u32 index;
        u64 trap;
    } cases[] = {{0, 0x0000555555554000}, {0x12345678, 0x1122334455667788}, {0xFFFFFFFF, ~u64{0}}};
    for (const auto& c : cases) {
        const std::vector<u8> expected = Assemble(fmt::format(
            "mov rsi, rdi\\nmov edi, {:#x}\\nmovabs rax, {:#x}\\njmp rax\\n", c.index, c.trap));
        ASSERT_EQ(expected.size(), 20u) << "llvm-mc is needed for this test";
        const auto stub = Runtime::MakeTrapStub(c.index, c.trap);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stub.begin()))
            << fmt::format("{:02x}", fmt::join(stub, " "));
        for (std::size_t i = 20; i < stub.size(); ++i) {
            EXPECT_EQ(stub[i], 0) << i;
        }
    }
}

} // namespace
