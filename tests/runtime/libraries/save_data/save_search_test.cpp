/*
 * Tests searching for saves in three ways: fixed examples of patterns, capacity and sort keys, a
 * comparison with SQLite's LIKE on generated names, and random bytes fed to the save, path and
 * PlayGo calls. The first two put entries below the fixture's root, run a search with a condition
 * and a result block that points to the caller's arrays, and compare the names that come back. The
 * random tests use fixed seeds.
 */
#include <algorithm>
#include <random>
#include <sstream>

#include "runtime/libraries/files/file_system.h"
#include "runtime/libraries/playgo/playgo.h"
#include "runtime/libraries/save_data/save_fixture.h"
#include "support/command_output.h"
#include "support/fuzz_cases.h"

namespace {

using namespace SaveTest;

using SaveSearchTest = SaveFixture;

// User 1 and a null title aim the search at the fixture's own root, where WriteParam puts its
// saves.
DirNameSearchCond Condition(const char* pattern, u32 key, u32 order) {
    return DirNameSearchCond{1, 0, nullptr, pattern, key, order};
}

TEST_F(SaveSearchTest, PatternCapacityAndSortKeys) {
    WriteParam("SAVE01", 5, 1'000'000);
    WriteParam("SAVE02", 3, 3'000'000);
    WriteParam("OTHER", 9, 2'000'000);
    std::ofstream(Root() / "SAVEFILE"); // not a directory, still taken
    char names[4][kDirNameSize] = {};
    SaveParamRecord params[4] = {};
    MountInfo infos[4] = {};

    // Key 0 sorts by name and order 0 is ascending; the percent sign matches any run of
    // characters, including none.
    DirNameSearchCond cond = Condition("SAVE%", 0, 0);
    DirNameSearchResult result{0, 0, names, 4, 0, params, infos};
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    EXPECT_EQ(result.hit_count, 3u); // SAVE01, SAVE02, SAVEFILE; never SAVE01.sce_sys
    EXPECT_EQ(result.set_count, 3u);
    EXPECT_STREQ(names[0], "SAVE01");
    EXPECT_STREQ(names[1], "SAVE02");
    EXPECT_STREQ(names[2], "SAVEFILE");
    EXPECT_STREQ(params[0].title, "T SAVE01");
    EXPECT_EQ(infos[1].blocks, 32768u);

    // hit_count still counts the 3 matches, while set_count is the number written, limited here to
    // 1.
    result.capacity = 1;
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    EXPECT_EQ(result.hit_count, 3u);
    EXPECT_EQ(result.set_count, 1u);

    // Key 3 sorts by the modification time of param.bin. WriteParam leaves the stored time stamp
    // at zero, so only the file times 3,000,000, 2,000,000 and 1,000,000 can give this order.
    cond = Condition(nullptr, 3, 1); // newest first
    // The info array is optional: a null pointer there is accepted and the names are still filled
    // in.
    result = DirNameSearchResult{0, 0, names, 4, 0, params, nullptr};
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    ASSERT_EQ(result.set_count, 4u);
    EXPECT_STREQ(names[0], "SAVE02");
    EXPECT_STREQ(names[1], "OTHER");
    EXPECT_STREQ(names[2], "SAVE01");
    EXPECT_STREQ(names[3], "SAVEFILE"); // no record: time 0

    // The user values are 3 for SAVE02, 5 for SAVE01 and 9 for OTHER; SAVEFILE has no record and
    // sorts first as 0.
    cond = Condition("", 1, 0); // an empty pattern takes everything; by user value
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    EXPECT_STREQ(names[0], "SAVEFILE");
    EXPECT_STREQ(names[1], "SAVE02");
    EXPECT_STREQ(names[2], "SAVE01");
    EXPECT_STREQ(names[3], "OTHER");

    // No root: nothing found, success.
    cond = DirNameSearchCond{7, 0, nullptr, nullptr, 0, 0};
    // User 7 has no directory at all, which counts as an empty search and not as an error.
    ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
    EXPECT_EQ(result.hit_count, 0u);
    EXPECT_EQ(sceSaveDataDirNameSearch(nullptr, &result), kErrorParameter);
}

// Random names and patterns against SQLite's LIKE with case_sensitive_like on: the same set of
// names, in the same order by name.
TEST_F(SaveSearchTest, PatternsAgreeWithSqliteLike) {
    // The fixed seed gives the same names and patterns on each run, so a mismatch can be repeated.
    std::mt19937_64 rng(0x68a11ce);
    // A small alphabet in both cases makes matches likely and shows up any case folding. Names can
    // hold % and _ as ordinary characters, and the pattern alphabet lists both twice so that
    // wildcards come up more often.
    const std::string name_chars = "aAbB_%x.1";
    const std::string pattern_chars = "aAbB_%x.1%_";
    std::vector<std::string> names;
    while (names.size() < 40) {
        std::string name;
        const int length = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < length; ++i) {
            name += name_chars[rng() % name_chars.size()];
        }
        // A repeated name would be one directory but two rows in the table, and an invalid one
        // such as ".a" is not a legal save name, so both are drawn again.
        if (!IsValidDirName(name.c_str()) ||
            std::find(names.begin(), names.end(), name) != names.end()) {
            continue;
        }
        names.push_back(name);
        fs::create_directories(Root() / name);
    }
    std::vector<std::string> patterns;
    for (int i = 0; i < 150; ++i) {
        std::string pattern;
        const int length = 1 + static_cast<int>(rng() % 6);
        for (int j = 0; j < length; ++j) {
            pattern += pattern_chars[rng() % pattern_chars.size()];
        }
        patterns.push_back(pattern);
    }
    const fs::path input = user / "oracle_input.txt";
    {
        // The enclosing block closes the stream, so the file is complete before Python opens it.
        std::ofstream out(input);
        // The count tells the script where the names end and the patterns begin.
        out << names.size() << "\n";
        for (const auto& name : names)
            out << name << "\n";
        for (const auto& pattern : patterns)
            out << pattern << "\n";
    }
    const auto oracle = TestSupport::CommandOutput(
        "python3 -c \"import sqlite3,sys\n"
        "lines=open(sys.argv[1]).read().split('\\n')\n"
        "n=int(lines[0]); names=lines[1:1+n]; pats=[p for p in lines[1+n:] if p]\n"
        "db=sqlite3.connect(':memory:'); db.execute('PRAGMA case_sensitive_like=ON')\n"
        "db.execute('CREATE TABLE t(name TEXT)')\n"
        "db.executemany('INSERT INTO t VALUES (?)',[(x,) for x in names])\n"
        "for p in pats:\n"
        "  print(' '.join(r[0] for r in db.execute('SELECT name FROM t WHERE name LIKE ? ORDER "
        "BY name',(p,))))\n\" " +
        input.string());
    // If the command cannot run, the test fails here instead of passing with nothing compared.
    ASSERT_TRUE(oracle.has_value());
    std::istringstream lines(*oracle);
    // One place per name, so even a pattern that matches everything is not cut short by the
    // capacity.
    std::vector<char[kDirNameSize]> found(names.size());
    for (const std::string& pattern : patterns) {
        std::string expected;
        // One line is read per pattern, blank or not, which keeps the expected results in step
        // with the patterns.
        ASSERT_TRUE(std::getline(lines, expected)) << pattern;
        DirNameSearchCond cond = Condition(pattern.c_str(), 0, 0);
        DirNameSearchResult result{0, 0,       found.data(), static_cast<u32>(found.size()),
                                   0, nullptr, nullptr};
        ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
        std::string got;
        for (u32 i = 0; i < result.set_count; ++i) {
            got += (i ? " " : "") + std::string(found[i]);
        }
        EXPECT_EQ(got, expected) << "pattern " << pattern;
        // Descending order is the exact reverse.
        cond.sort_order = 1;
        ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
        std::string reversed;
        // The index is unsigned, so it is tested before it is decremented: with 3 results it runs
        // 2, 1, 0 and stops, and with none the body never runs.
        for (u32 i = result.set_count; i-- > 0;) {
            reversed += (reversed.empty() ? "" : " ") + std::string(found[i]);
        }
        EXPECT_EQ(reversed, expected) << "pattern " << pattern;
    }
}

// Random bytes as paths, dir names, patterns, parameter files and PlayGo chunk files: every call
// returns, and under AddressSanitizer nothing is read or written out of bounds.
TEST_F(SaveSearchTest, RandomInputsNeverOverrun) {
    fs::create_directories(Root() / "SAVE01.sce_sys");
    fs::create_directories(Root() / "SAVE01");
    fs::create_directories(user / "app0/sce_sys");
    auto& files = Libraries::Files::GetFileSystem();
    // Lets guest paths below /app0 lead to the directory where the chunk file is written.
    files.MountGuestPath("/app0", (user / "app0").c_str());
    TestSupport::RunFuzzCases(0x68f022, 400, [&](TestSupport::FuzzCase& c) {
        // Lengths run from 0 to 47, on both sides of the 32-byte name field but always short of a
        // full 1328-byte parameter record.
        std::vector<u8> bytes(c.rng() % 48);
        for (u8& b : bytes) {
            const u8 pick = static_cast<u8>(c.rng());
            // Bytes divisible by 4 are swapped for a character that matters to paths or patterns.
            // The index runs from 0 to 4, so it picks a dot, slash, percent sign, underscore or
            // backslash.
            b = (pick % 4 == 0) ? static_cast<u8>("./%_\\"[pick % 5]) : pick;
        }
        c.Keep(bytes);
        // Dir names and patterns are fixed-size fields: no terminator guaranteed in the name.
        char field[kDirNameSize];
        // The filler leaves no zero byte behind a short input, so unless the input itself has one,
        // the name check sees a field without a terminator.
        std::memset(field, 'A', sizeof(field));
        std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof(field)), field);
        // Here and below the return values are mostly ignored: what counts is that the calls come
        // back without touching memory outside their buffers.
        IsValidDirName(field);
        const std::string text(bytes.begin(), bytes.end());
        // Cut at the first zero byte, because the calls that take this text expect an ordinary C
        // string.
        const std::string terminated = text.c_str();
        MatchDirNamePattern(terminated.c_str(), terminated.c_str());
        MatchDirNamePattern("SAVE01", terminated.c_str());
        SaveParamRecord record{};
        ReadSaveParamForDialog(terminated.c_str(), &record);
        // A parameter file of random length and content.
        std::ofstream(Root() / "SAVE01.sce_sys/param.bin", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        ReadSaveParamForDialog("SAVE01", &record);
        DirNameSearchCond cond{1,
                               0,
                               nullptr,
                               terminated.c_str(),
                               static_cast<u32>(c.rng() % 4),
                               static_cast<u32>(c.rng() % 2)};
        char names[2][kDirNameSize];
        // Only two names fit, so a pattern with more matches also exercises the limit on what is
        // written.
        DirNameSearchResult result{0, 0, names, 2, 0, nullptr, nullptr};
        sceSaveDataDirNameSearch(&cond, &result);
        MountResult mounted{};
        // The title is random text and the directory name is the raw field, so both name checks
        // meet hostile input in one call.
        MountRequest request{1, 0, terminated.c_str(), field, {}, 0x20, 0};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        if (sceSaveDataMount(&request, &mounted) == 0) {
            // A mount that succeeds is given back at once; otherwise sixteen of them would use up
            // the slots and later cases would stop at that error.
            sceSaveDataUmount(mounted.mount_point);
        }
        // Paths and the PlayGo chunk file.
        char host[Libraries::Files::kHostPathSize];
        files.MapGuestPath(terminated.c_str(), host);
        std::ofstream(user / "app0/sce_sys/playgo-chunk.dat", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Called after the rewrite above, so the chunk file on disk holds this case's bytes.
        Libraries::PlayGo::scePlayGoInitialize(nullptr);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
    });
}

} // namespace
