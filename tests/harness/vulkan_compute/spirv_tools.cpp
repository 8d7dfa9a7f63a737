/*
 * Hands SPIR-V words and GLSL text to command-line tools through temporary files and returns each
 * tool's exit code and output. Words go into a file that lasts as long as a local object, and the
 * tool runs as a child process that is waited for before the file goes. Compiling also runs the
 * other way: the compiler writes a second file, which is read back into words.
 */
#include "harness/vulkan_compute/spirv_tools.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace ZqTest {

namespace {

/// Writes the words to a fresh temporary file; removed when the object goes.
class TempModule {
public:
    explicit TempModule(std::span<const std::uint32_t> words) {
        static std::atomic<unsigned> counter{0};
        // The process id keeps parallel test processes apart, and the counter keeps modules within
        // one process apart.
        path_ = std::filesystem::temp_directory_path() / ("zq_spirv_" + std::to_string(::getpid()) +
                                                          "_" + std::to_string(counter++) + ".spv");
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(words.data()),
                  static_cast<std::streamsize>(words.size_bytes()));
        if (!out) {
            throw std::runtime_error("cannot write " + path_.string());
        }
    }
    ~TempModule() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Runs a program with arguments (no shell), returning its exit code and combined output.
ToolResult Run(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of children; the copies made on 1 and 2
    // stay open. A write end leaked into another child would hold back the end of file awaited
    // below.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {-1, "pipe failed"};
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    const pid_t pid = TestSupport::Spawn(argv, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return {-1, "cannot run " + argv[0]};
    }
    ToolResult result;
    char buffer[4096];
    ssize_t got;
    // Drains the pipe before waiting: a child that fills the pipe would block on its write and
    // never exit.
    while ((got = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and reports -1, so Ok() is false.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace

ToolResult ValidateSpirv(std::span<const std::uint32_t> words, std::string_view target_env) {
    TempModule file{words};
    return Run({"spirv-val", "--target-env", std::string{target_env}, file.Path().string()});
}

std::vector<std::uint32_t> CompileGlsl(std::string_view source, std::string_view stage,
                                       std::string& log) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() /
        ("zq_glsl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    const std::filesystem::path in = base.string() + "." + std::string(stage);
    const std::filesystem::path out = base.string() + ".spv";
    {
        // The inner scope closes the stream, so the whole source is on disk before the compiler
        // opens it.
        std::ofstream file(in);
        file << source;
    }
    const ToolResult result =
        Run({"glslangValidator", "--target-env", "vulkan1.3", "-o", out.string(), in.string()});
    std::vector<std::uint32_t> words;
    if (result.Ok()) {
        // Opened at the end so that tellg gives the size: a file of 40 bytes yields 10 words.
        std::ifstream file(out, std::ios::binary | std::ios::ate);
        words.resize(static_cast<std::size_t>(file.tellg()) / sizeof(std::uint32_t));
        file.seekg(0);
        file.read(reinterpret_cast<char*>(words.data()),
                  static_cast<std::streamsize>(words.size() * sizeof(std::uint32_t)));
    }
    log = result.output;
    std::error_code ec;
    std::filesystem::remove(in, ec);
    std::filesystem::remove(out, ec);
    return words;
}

ToolResult DisassembleSpirv(std::span<const std::uint32_t> words) {
    TempModule file{words};
    return Run({"spirv-dis", "--raw-id", file.Path().string()});
}

} // namespace ZqTest
