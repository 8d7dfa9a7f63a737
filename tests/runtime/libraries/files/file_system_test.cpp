/*
 * Drives the guest's file calls on a host directory tree and checks return values, mapped paths,
 * record layouts and counters. The host side of the mounts lies under the fixture's root, so a
 * test prepares or inspects files there directly and reaches the same files by guest paths such as
 * /temp0/f. A descriptor from sceKernelOpen then carries its position through reads, seeks and
 * listings until it is closed. Failing sceKernel calls return 0x80020000 plus an error number,
 * while posix calls return -1 and leave the number in the guest errno.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/libraries/files/file_functions.h"
#include "runtime/libraries/files/files_fixture.h"
#include "runtime/libraries/kernel/console_errno.h"
#include "runtime/libraries/kernel/guest_errno.h"
#include "support/command_output.h"
#include "support/fuzz_cases.h"

namespace {

using namespace Libraries::Files;
using FilesTest::FilesFixture;
using FilesTest::ReadHostFile;
using FilesTest::WriteHostFile;
namespace fs = std::filesystem;

// These are the guest's flag bits, not those of the host's fcntl.h: on Linux 0x200 would mean
// truncate, and create is 0x40.
constexpr s32 kCreateWrite = 0x201; // write-only | create

using PathTest = FilesFixture;

TEST_F(PathTest, RelativePathsOpenUnderApp0AndReadOnlyPathsRefuseChanges) {
    fs::create_directories(root / "app0/data");
    WriteHostFile(root / "app0/data/x.bin", "app0 bytes");
    const s32 fd = sceKernelOpen("data/x.bin", 0, 0);
    // Numbers below 3 belong to the standard streams, so an opened file never gets one.
    ASSERT_GE(fd, 3);
    char buffer[16] = {};
    // Ten bytes go into a zeroed buffer of 16, which leaves the terminator that the string
    // comparison needs.
    EXPECT_EQ(sceKernelRead(fd, buffer, sizeof(buffer)), 10);
    EXPECT_STREQ(buffer, "app0 bytes");
    EXPECT_EQ(sceKernelClose(fd), 0);

    struct Case {
        const char* path;
        s32 flags;
        u32 expected;
    };
    // The low byte is the error number: 0x0D for a refused "..", 0x1E for a change on a read-only
    // mount and 0x02 for a path that is not found. The first path would resolve to a file that
    // exists inside its mount, so the ".." alone is the reason for refusing it.
    const Case cases[] = {
        {"/app0/data/../data/x.bin", 0, 0x8002000D}, // ".." inside an absolute path
        {"../x.bin", 0, 0x8002000D},                 // relative path starting with ".."
        {"/temp0/..", 0, 0x8002000D},
        {"/app0/new.bin", 0x200, 0x8002001E},     // create below /app0
        {"/hostapp/data/x.bin", 0x2, 0x8002001E}, // read-write below /hostapp
        {"new.bin", kCreateWrite, 0x8002001E},    // any relative create
        {"/nowhere/x", 0, 0x80020002},
        {"", 0, 0x80020002},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<u32>(sceKernelOpen(c.path, c.flags, 0)), c.expected) << c.path;
    }
    // Names that merely contain two points are ordinary names.
    WriteHostFile(root / "temp0/a..b", "z");
    const s32 dots = sceKernelOpen("/temp0/a..b", 0, 0);
    EXPECT_GE(dots, 3);
    sceKernelClose(dots);
    EXPECT_EQ(sceKernelMkdir("/app0/d", 0), static_cast<s32>(0x8002001E));
    EXPECT_EQ(sceKernelUnlink("data/x.bin"), static_cast<s32>(0x8002001E));
    // The file must outlive the refused unlink, whose relative path also leads to /app0.
    EXPECT_TRUE(fs::exists(root / "app0/data/x.bin"));
}

TEST_F(PathTest, LongestPrefixWinsAndAMissingMountIsReported) {
    fs::create_directories(root / "inner");
    auto& files = GetFileSystem();
    // The inner mount points beside the temp0 directory, not into it, so the host path shows which
    // of the two mounts was chosen.
    files.MountGuestPath("/temp0/inner", (root / "inner").c_str());
    char host[kHostPathSize];
    ASSERT_EQ(files.MapGuestPath("/temp0/inner/f", host), 0);
    EXPECT_EQ(std::string(host), (root / "inner/f").string());
    ASSERT_EQ(files.MapGuestPath("/temp0/innerx", host), 0); // not followed by "/"
    EXPECT_EQ(std::string(host), (root / "temp0/innerx").string());
    // A path equal to the mount point maps to the directory itself, with no slash added.
    ASSERT_EQ(files.MapGuestPath("/temp0", host), 0);
    EXPECT_EQ(std::string(host), (root / "temp0").string());
    // The mount was added to the file system object that GetFileSystem hands out, so the test
    // takes it away again.
    EXPECT_TRUE(files.UnmountGuestPath("/temp0/inner"));

    ::testing::internal::CaptureStderr();
    // MapGuestPath returns a bare host error number, without the 0x80020000 base. The path starts
    // with the text "/temp0", but the next character is "0" and not "/", so that mount does not
    // apply.
    EXPECT_EQ(files.MapGuestPath("/temp00/f", host), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Runtime: no mount for guest path /temp00/f\n");
    // 36 is the number Linux gives to a name that is too long.
    EXPECT_EQ(files.MapGuestPath(std::string(1100, 'a').c_str(), host), 36);
}

// Random paths built from mount names, points, slashes and plain names: whatever maps must stay
// inside the directory of the mount that its prefix names.
TEST_F(PathTest, MappedPathsNeverLeaveTheMountDirectory) {
    auto& files = GetFileSystem();
    // The mounts are written out again here so that the expected directory is worked out
    // independently of MapGuestPath. The table must agree with the mounts the fixture makes; a
    // mapped path that fits none of these prefixes fails the test.
    const std::map<std::string, fs::path> mounts = {{"/app0", root / "app0"},
                                                    {"/hostapp", root / "app0"},
                                                    {"/temp0", root / "temp0"},
                                                    {"/savedata0", root / "save0"}};
    // The names "...", "b.." and "..c" contain points without being a parent step, and the empty
    // and slash pieces produce repeated slashes.
    const std::vector<std::string> pieces = {"app0", "temp0", "savedata0", "hostapp", ".",
                                             "..",   "...",   "a",         "b..",     "..c",
                                             "",     "/",     "//"};
    TestSupport::RunFuzzCases(0x5eed68, 3000, [&](TestSupport::FuzzCase& c) {
        std::string path = (c.rng() % 3 == 0) ? "" : "/";
        const int count = 1 + static_cast<int>(c.rng() % 6);
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                path += '/';
            }
            path += pieces[c.rng() % pieces.size()];
        }
        c.KeepText(path);
        char host[kHostPathSize];
        // A refusal is always acceptable here; only paths that map are judged.
        if (files.MapGuestPath(path.c_str(), host) != 0) {
            return;
        }
        // Relative paths belong to /app0. An empty path is possible too: path[0] then reads the
        // string's terminator, and the result is "/app0/".
        const std::string full = path[0] == '/' ? path : "/app0/" + path;
        std::string best;
        for (const auto& [prefix, dir] : mounts) {
            // A prefix counts only when the path ends there or continues with "/", and the longest
            // one wins, which is the same rule the fixed cases above check.
            if (full.rfind(prefix, 0) == 0 &&
                (full.size() == prefix.size() || full[prefix.size()] == '/') &&
                prefix.size() > best.size()) {
                best = prefix;
            }
        }
        ASSERT_FALSE(best.empty()) << path;
        // Normalizing works on the text alone, so the file need not exist. Had "/temp0/a/../../x"
        // been mapped piece by piece, it would normalize to root/x, which relative to root/temp0
        // is "../x", and the check of the first component would catch it.
        const fs::path normal = fs::path(host).lexically_normal();
        const fs::path relative = normal.lexically_relative(mounts.at(best));
        EXPECT_FALSE(relative.empty()) << path << " -> " << host;
        EXPECT_NE(relative.begin()->string(), "..") << path << " -> " << host;
    });
}

TEST(ConsoleErrno, HostErrorsReachTheGameTranslated) {
    // Host and guest number some errors differently: 11 on Linux, try again, becomes 35 (0x23),
    // and 110, timed out, becomes 60 (0x3C).
    EXPECT_EQ(static_cast<u32>(Libraries::Kernel::ConsoleErrorCode(11)), 0x80020023u);
    EXPECT_EQ(static_cast<u32>(Libraries::Kernel::ConsoleErrorCode(110)), 0x8002003Cu);
}

using StatAndListingTest = FilesFixture;

// The stat records and the listing of a small tree, against Python's os.stat and os.listdir.
TEST_F(StatAndListingTest, AgreeWithPython) {
    const fs::path tree = root / "temp0/tree";
    fs::create_directories(tree / "sub");
    WriteHostFile(tree / "short", "1234567");
    // The 18-character name needs a longer record than the others, and 5000 bytes make a file of
    // more than one 4096-byte block.
    WriteHostFile(tree / "a_name_of_eighteen", std::string(5000, 'x'));
    // Link targets are relative to the directory that holds the link, so the first two resolve
    // inside the tree and the third leads nowhere.
    fs::create_symlink("short", tree / "link_to_file");
    fs::create_symlink("sub", tree / "link_to_dir");
    fs::create_symlink("missing", tree / "dangling");
    WriteHostFile(tree / "short.3.zqsave", "leftover"); // never listed

    // isdir and isfile follow links, so link_to_dir is expected as type 4 and link_to_file as 8;
    // only the dangling link shows up as 10, and it prints no stat fields. The inode is cut to 32
    // bits and the mode to 16, the values sceKernelStat is expected to report.
    const auto oracle = TestSupport::CommandOutput(
        "python3 -c \"import os,sys,stat\n"
        "d=sys.argv[1]\n"
        "for n in ['.','..']+[n for n in os.listdir(d) if not n.endswith('.zqsave')]:\n"
        "  p=os.path.join(d,n)\n"
        "  t=4 if os.path.isdir(p) else 8 if os.path.isfile(p) else 10 if os.path.islink(p) else "
        "0\n"
        "  s=os.stat(p) if os.path.exists(p) else None\n"
        "  print(n,t,*( [s.st_ino&0xffffffff,s.st_mode&0xffff,s.st_nlink,s.st_size,s.st_blocks,"
        "s.st_mtime_ns] if s else []))\n\" " +
        tree.string());
    ASSERT_TRUE(oracle.has_value());

    const s32 fd = sceKernelOpen("/temp0/tree", 0x20000, 0);
    ASSERT_GE(fd, 3);
    std::vector<u8> buffer(4096);
    // Starts at -1 so that the 0 expected after the first call must have been written by it.
    s64 base = -1;
    const s32 bytes = sceKernelGetdirentries(fd, buffer.data(), buffer.size(), &base);
    ASSERT_GT(bytes, 0);
    EXPECT_EQ(base, 0);
    std::map<std::string, int> listed;
    // Each record holds a 4-byte number, a 2-byte record length, a type byte, a name length byte,
    // then the name and a zero. The length leads to the next record, and memcpy avoids any demand
    // on alignment.
    for (s32 at = 0; at < bytes;) {
        u32 number;
        u16 length;
        std::memcpy(&number, &buffer[at], 4);
        std::memcpy(&length, &buffer[at + 4], 2);
        const u8 type = buffer[at + 6];
        const u8 name_length = buffer[at + 7];
        const std::string name(reinterpret_cast<const char*>(&buffer[at + 8]), name_length);
        EXPECT_EQ(buffer[at + 8 + name_length], 0);
        // This rounds the 8 header bytes, the name and its zero up to a multiple of 8: a name of 1
        // character takes 16 bytes, and one of 18 takes 27, rounded to 32.
        EXPECT_EQ(length, (name_length + 16) & ~7) << name;
        // Numbers run from 1 in listing order. A name listed twice would not grow the map, so the
        // next record's number would no longer match.
        EXPECT_EQ(number, listed.size() + 1);
        listed[name] = type;
        at += length;
    }
    // The first call must have returned everything, because the second finds the end. The base
    // then counts entries passed, not bytes.
    EXPECT_EQ(sceKernelGetdirentries(fd, buffer.data(), buffer.size(), &base), 0);
    EXPECT_EQ(base, static_cast<s64>(listed.size()));

    std::istringstream lines(*oracle);
    std::string line;
    std::size_t expected_entries = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        int type;
        fields >> name >> type;
        ++expected_entries;
        ASSERT_TRUE(listed.count(name)) << name;
        EXPECT_EQ(listed[name], type) << name;
        u64 inode, mode, links, size, blocks, mtime_ns;
        if (!(fields >> inode >> mode >> links >> size >> blocks >> mtime_ns) || name == "..") {
            continue; // a dangling link has nothing to stat; ".." is refused as a path
        }
        ConsoleStat st{};
        const std::string guest = "/temp0/tree/" + name;
        // os.stat follows links, so the guest call must as well: link_to_file has to report the
        // inode and size of short.
        ASSERT_EQ(sceKernelStat(guest.c_str(), &st), 0) << name;
        EXPECT_EQ(st.inode, inode) << name;
        EXPECT_EQ(st.mode, mode) << name;
        EXPECT_EQ(st.link_count, links) << name;
        EXPECT_EQ(static_cast<u64>(st.size), size) << name;
        EXPECT_EQ(static_cast<u64>(st.blocks), blocks) << name;
        // Seconds and nanoseconds are joined into one count to compare with Python's st_mtime_ns.
        EXPECT_EQ(static_cast<u64>(st.modification_time[0]) * 1000000000 +
                      static_cast<u64>(st.modification_time[1]),
                  mtime_ns)
            << name;
        // The birth time is expected to repeat the change time, and the owner to be 0 whoever runs
        // the tests.
        EXPECT_EQ(st.birth_time[0], st.change_time[0]);
        EXPECT_EQ(st.user_id, 0u);
    }
    // The loop showed that each expected name was listed; equal counts show that nothing else was.
    EXPECT_EQ(listed.size(), expected_entries);
    EXPECT_EQ(listed.count("short.3.zqsave"), 0u);

    ConsoleStat by_fd{};
    EXPECT_EQ(sceKernelFstat(fd, &by_fd), 0);
    // The octal mask keeps the file type bits of the mode, and 0040000 marks a directory.
    EXPECT_EQ(by_fd.mode & 0170000, 0040000);
    EXPECT_EQ(sceKernelStat("/temp0/tree", nullptr), static_cast<s32>(0x8002000E));
    EXPECT_EQ(sceKernelCheckReachability("/temp0/tree/short"), 0);
    EXPECT_EQ(sceKernelCheckReachability("/temp0/tree/none"), static_cast<s32>(0x80020002));
    EXPECT_EQ(sceKernelClose(fd), 0);
}

TEST_F(StatAndListingTest, ListingBufferRulesAndSeeks) {
    fs::create_directories(root / "temp0/d");
    WriteHostFile(root / "temp0/d/abcdefgh", ""); // 8 characters: a 24-byte record
    WriteHostFile(root / "temp0/f", "0123456789");
    const s32 dir = sceKernelOpen("/temp0/d", 0, 0);
    ASSERT_GE(dir, 3);
    std::vector<u8> buffer(512);
    // The records need only 56 bytes, yet a buffer of 256 is refused as invalid while 512 is
    // accepted, so the size itself is checked and not just whether the entries fit.
    EXPECT_EQ(sceKernelGetdents(dir, buffer.data(), 256), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceKernelGetdents(dir, nullptr, 512), static_cast<s32>(0x8002000E));
    const s32 bytes = sceKernelGetdents(dir, buffer.data(), buffer.size());
    EXPECT_EQ(bytes, 16 + 16 + 24); // ".", ".." and the 8-character name
    EXPECT_EQ(sceKernelGetdents(dir, buffer.data(), buffer.size()), 0);
    // Seeking a directory sets the listing position; only whence 0 with offset >= 0 works.
    u16 first_length = 0;
    // The host may list the entries in any order, so the length of whichever record came first is
    // read back from the buffer. Position 1 skips exactly that record: if it is ".", 56 - 16 = 40
    // bytes remain.
    std::memcpy(&first_length, &buffer[4], 2);
    EXPECT_EQ(sceKernelLseek(dir, 1, 0), 1);
    EXPECT_EQ(sceKernelGetdents(dir, buffer.data(), buffer.size()), bytes - first_length);
    // lseek returns 64 bits, so the 32-bit error code arrives with its sign extended.
    EXPECT_EQ(sceKernelLseek(dir, 0, 1), static_cast<s64>(0xFFFFFFFF80020016));
    EXPECT_EQ(sceKernelLseek(dir, -1, 0), static_cast<s64>(0xFFFFFFFF80020016));

    const s32 file = sceKernelOpen("/temp0/f", 0, 0);
    ASSERT_GE(file, 3);
    EXPECT_EQ(sceKernelGetdents(file, buffer.data(), buffer.size()), static_cast<s32>(0x80020016));
    struct Seek {
        s32 fd;
        s64 offset;
        s32 whence;
        s64 expected;
    };
    // The rows depend on their order because they share one file position: 4 from the start, 2
    // further on to 6, then 1 before the end of 10 bytes, which is 9. The standard streams 0 and 1
    // are refused just like the numbers 1023 and 1024, which are not open.
    const Seek seeks[] = {
        {file, 4, 0, 4},
        {file, 2, 1, 6},
        {file, -1, 2, 9},
        {file, 0, 3, static_cast<s64>(0xFFFFFFFF80020016)},
        {1, 0, 0, static_cast<s64>(0xFFFFFFFF80020009)},
        {0, 0, 0, static_cast<s64>(0xFFFFFFFF80020009)},
        {1023, 0, 0, static_cast<s64>(0xFFFFFFFF80020009)},
        {1024, 0, 0, static_cast<s64>(0xFFFFFFFF80020009)},
    };
    for (const Seek& s : seeks) {
        EXPECT_EQ(sceKernelLseek(s.fd, s.offset, s.whence), s.expected)
            << s.fd << " " << s.offset << " " << s.whence;
    }
    // Cleared first so that the 22 read below must come from this posix call.
    Libraries::Kernel::SetGuestErrno(0);
    EXPECT_EQ(posix_lseek(file, 0, 7), -1);
    EXPECT_EQ(Libraries::Kernel::GetGuestErrno(), 22);
    char byte = 0;
    // The refused seeks must not have moved the position: it is still 9, where the last byte is
    // '9'.
    EXPECT_EQ(sceKernelRead(file, &byte, 1), 1);
    EXPECT_EQ(byte, '9');
    EXPECT_EQ(sceKernelRead(77, &byte, 1), static_cast<s64>(0xFFFFFFFF80020009));
    EXPECT_EQ(posix_read(77, &byte, 1), -1);
    EXPECT_EQ(Libraries::Kernel::GetGuestErrno(), 9);
    EXPECT_EQ(sceKernelClose(file), 0);
    EXPECT_EQ(sceKernelClose(file), static_cast<s32>(0x80020009));
    // Closing descriptor 1 succeeds even though seeking on it was refused as a bad descriptor.
    EXPECT_EQ(sceKernelClose(1), 0);
    EXPECT_EQ(sceKernelClose(dir), 0);
}

TEST_F(StatAndListingTest, PathFunctionsAndStatistics) {
    // The counters are read before and after and only the differences are compared, so whatever
    // they held at the start does not matter.
    const FileStatistics before = GetFileSystem().Statistics();
    EXPECT_EQ(sceKernelMkdir("/temp0/made", 0), 0);
    // The mode passed was 0, yet the host directory must end up as 0755; otherwise the test could
    // not create a file in it.
    EXPECT_EQ(fs::status(root / "temp0/made").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    const s32 fd = sceKernelOpen("/temp0/made/f", kCreateWrite, 0);
    ASSERT_GE(fd, 3);
    // The content goes from "abc" to "Zbc" by the write at offset 0, which leaves the rest in
    // place, and to "Zb" by cutting it to 2 bytes.
    EXPECT_EQ(sceKernelWrite(fd, "abc", 3), 3);
    EXPECT_EQ(sceKernelPwrite(fd, "Z", 1, 0), 1);
    EXPECT_EQ(sceKernelFtruncate(fd, 2), 0);
    EXPECT_EQ(sceKernelClose(fd), 0);
    EXPECT_EQ(ReadHostFile(root / "temp0/made/f"), "Zb");
    EXPECT_EQ(sceKernelRename("/temp0/made/f", "/temp0/made/g"), 0);
    EXPECT_EQ(sceKernelTruncate("/temp0/made/g", 1), 0);
    EXPECT_EQ(ReadHostFile(root / "temp0/made/g"), "Z");
    // Mode 4 asks for read permission and mode 0 only whether the path exists.
    EXPECT_EQ(posix_access("/temp0/made/g", 4), 0);
    EXPECT_EQ(posix_access("/temp0/made/h", 0), -1);
    EXPECT_EQ(Libraries::Kernel::GetGuestErrno(), 2);
    // 0x42 is 66, the guest's number for a directory that is not empty, where Linux uses 39. The
    // file has to be unlinked before the directory can go.
    EXPECT_EQ(sceKernelRmdir("/temp0/made"), static_cast<s32>(0x80020042)); // not empty
    EXPECT_EQ(sceKernelUnlink("/temp0/made/g"), 0);
    EXPECT_EQ(sceKernelRmdir("/temp0/made"), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sceKernelOpen("/temp0/none", 0, 0), static_cast<s32>(0x80020002));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: open(/temp0/none) -> not found\n");
    const FileStatistics after = GetFileSystem().Statistics();
    // The failed open does not count as opened. Write and Pwrite together add just 1 to writes,
    // and the missing paths given to access and open together add just 1 to not_found.
    EXPECT_EQ(after.opened - before.opened, 1u);
    EXPECT_EQ(after.writes - before.writes, 1u);
    EXPECT_EQ(after.not_found - before.not_found, 1u);
}

} // namespace
