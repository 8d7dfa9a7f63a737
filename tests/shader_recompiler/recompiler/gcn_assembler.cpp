/*
 * Turns GCN assembly text into machine words by running llvm-mc as a child process. The text goes
 * out in a temporary file, the listing comes back through a pipe, and the bytes in its encoding
 * comments are packed into words. A failed launch, refused text or a partial word is thrown as
 * std::runtime_error.
 */
#include "shader_recompiler/recompiler/gcn_assembler.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

namespace Shader::RecompilerTest {

std::vector<u32> AssembleGcn(std::string_view source) {
    // The process id keeps parallel test processes apart, and the atomic counter does so for calls
    // within one process.
    static std::atomic<u32> serial{0};
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       fmt::format("zq_gcn_{}_{}.s", getpid(), serial.fetch_add(1));
    {
        // The enclosing scope closes the stream, so the text is on file before llvm-mc opens it.
        std::ofstream out{file};
        out << source << '\n';
    }
    const std::string command = fmt::format("{} -arch=amdgcn -mcpu=bonaire -show-encoding {} 2>&1",
                                            ZQ_LLVM_MC, file.string());
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        std::filesystem::remove(file);
        throw std::runtime_error("cannot run llvm-mc");
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    const int status = pclose(pipe);
    std::filesystem::remove(file);
    if (status != 0 || output.find("error:") != std::string::npos) {
        throw std::runtime_error("llvm-mc refused the code:\n" + output);
    }
    // Every instruction line ends in "; encoding: [0x..,0x..,...]", little-endian bytes.
    std::vector<u8> bytes;
    std::size_t at = 0;
    while ((at = output.find("encoding: [", at)) != std::string::npos) {
        at += 11;
        const std::size_t end = output.find(']', at);
        std::size_t pos = at;
        while (pos < end) {
            // Each byte takes four characters, as in 0x81, and a comma, hence the step of five.
            bytes.push_back(static_cast<u8>(std::stoul(output.substr(pos, 4), nullptr, 16)));
            pos += 5;
        }
        at = end;
    }
    if (bytes.size() % 4 != 0) {
        throw std::runtime_error("llvm-mc gave a partial word:\n" + output);
    }
    std::vector<u32> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The first byte is the lowest: 0x00,0x00,0x81,0xbf becomes 0xBF810000.
        words[i] = u32{bytes[4 * i]} | u32{bytes[4 * i + 1]} << 8 | u32{bytes[4 * i + 2]} << 16 |
                   u32{bytes[4 * i + 3]} << 24;
    }
    return words;
}

} // namespace Shader::RecompilerTest
