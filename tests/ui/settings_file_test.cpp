// The settings file: reading, the value rules, the environment overrides and the atomic writer,
// compared byte for byte.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "support/fuzz_cases.h"
#include "support/scoped_env.h"
#include "ui/settings_file.h"

namespace {

namespace fs = std::filesystem;

// The fixed keys in the order a save writes them, with their default values. Tests compare whole
// files against this text, so a new key, a new default or a changed order has to be made here too.
// Each line ends in a newline, which WithLine relies on.
const std::string DefaultFixedLines = "show_fps=0\n"
                                      "check_updates=1\n"
                                      "overlay_fps=1\n"
                                      "overlay_frametime=1\n"
                                      "overlay_resolution=1\n"
                                      "overlay_gpu=0\n"
                                      "overlay_cpu=0\n"
                                      "overlay_ram=0\n"
                                      "overlay_vram=0\n"
                                      "overlay_scale=100\n"
                                      "overlay_corner=1\n"
                                      "overlay_opacity=50\n"
                                      "overlay_layout=0\n"
                                      "menu_tab=0\n"
                                      "display_mode=windowed\n"
                                      "window_size=auto\n"
                                      "vsync=1\n"
                                      "fps_limit=0\n"
                                      "async_shaders=1\n"
                                      "fsr1=0\n"
                                      "anime4k=0\n"
                                      "rcas=1\n"
                                      "rcas_strength=75\n"
                                      "frames_queued=1\n"
                                      "render_resolution=native\n"
                                      "aspect_ratio=16:9\n"
                                      "deferred_readback=1\n"
                                      "stale_readback=1\n"
                                      "text_language=auto\n"
                                      "restart_unconfirmed=0\n"
                                      "stick_dead_zone=15\n"
                                      "renderer=native\n"
                                      "unlock_true_quillmar=0\n";
// A save writes this line first. When a loaded file already contains it, it is not kept as a user
// comment, so it appears once however often the file is saved.
const std::string HeaderLine = "# zq settings (in-game menu: Insert / R3+L2)\n";

// Binary mode keeps carriage returns and NUL bytes as they are. A missing file gives an empty
// string, the same as an empty file, so tests that care about the difference ask fs::exists.
std::string ReadBytes(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the next load reads it. Earlier contents are truncated.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Replaces one "key=" line of the default text.
std::string WithLine(std::string text, const std::string& key, const std::string& value) {
    // The leading newline and the trailing "=" pin the match to a whole key: "rcas" finds "rcas=1"
    // and not "rcas_strength=75".
    const std::size_t at = text.find("\n" + key + "=");
    // The first line has no newline before it, so a failed search means offset 0, which is right
    // for show_fps. A key that is not in the text would also replace the first line, so callers
    // must pass a key that is there.
    const std::size_t start = at == std::string::npos ? 0 : at + 1;
    const std::size_t end = text.find('\n', start);
    // The range stops before the newline, so the line's own ending stays in place.
    return text.replace(start, end - start, key + "=" + value);
}

// Each test gets a new fixture: its own directory, a ZQ_CONFIG that points into it, and one record
// with one store. Tests write a file, call Load or Save for the printed messages, then check the
// record's fields or the file's bytes.
class SettingsFile : public ::testing::Test {
protected:
    // Clears the override variables so that values from the developer's shell cannot change what a
    // test loads. They stay unset for the rest of the process.
    void SetUp() override {
        fs::create_directories(directory_);
        for (const Ui::SettingsOverride& o : Ui::SettingsOverrides) {
            unsetenv(o.variable);
        }
    }
    void TearDown() override {
        // The read-only test takes away write permission, and without it an ordinary user could
        // not delete the directory's entries.
        fs::permissions(directory_, fs::perms::owner_all);
        fs::remove_all(directory_);
    }

    // Loads the file into a fresh record and returns what was printed.
    std::string Load() {
        ::testing::internal::CaptureStdout();
        // The record is fresh because the fixture is new for each test; a second Load in the same
        // test works on the values the first one left.
        store_.Load();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
    // Returns what the save printed. A successful save prints nothing, so tests compare with an
    // empty string.
    std::string Save() {
        ::testing::internal::CaptureStdout();
        store_.Save();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    // Saves in a child process after `prepare` (which limits the child), and returns what the
    // child printed.
    std::string SaveInChild(void (*prepare)()) {
        ::testing::internal::CaptureStdout();
        // The child gets a copy of the store and record, including changes not yet saved, and
        // inherits the captured stdout, so its messages reach the parent's capture. Lowered limits
        // and a dropped user id end with the child.
        const pid_t child = fork();
        if (child == 0) {
            prepare();
            store_.Save();
            // _exit does not flush stdio buffers, so without this the child's message would be
            // lost.
            std::fflush(stdout);
            // Leaves without running destructors or exit handlers, so the child neither tears down
            // the fixture nor goes on as a second test runner.
            _exit(0);
        }
        // The value -1 does not count as a normal exit, so the check below also fails if waitpid
        // delivers no status.
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return ::testing::internal::GetCapturedStdout();
    }

    // The process id keeps test programs running at the same time apart. Members are initialised
    // in declaration order: the directory before the path, the path before the variable that takes
    // it, and the record before its store.
    const fs::path directory_ = fs::path{"/tmp"} / ("zq_settings_file_" + std::to_string(getpid()));
    const fs::path path_ = directory_ / "zq.ini";
    TestSupport::ScopedEnv config_{"ZQ_CONFIG", path_.c_str()};
    Ui::Settings record_;
    Ui::SettingsStore store_{record_};
};

TEST_F(SettingsFile, WithoutAFileTheDefaultsStayAndASaveWritesTheHeaderAndTheFixedKeys) {
    EXPECT_EQ(Load(), "");
    // 7 is the three lowest bits, matching the three overlay item lines that default to 1: fps,
    // frametime and resolution.
    EXPECT_EQ(record_.overlay_items.load(), 7u);
    EXPECT_TRUE(record_.rcas.load());
    EXPECT_EQ(record_.rcas_strength.load(), 75);
    EXPECT_TRUE(record_.deferred_readback.load());
    EXPECT_TRUE(record_.stale_readback.load());
    EXPECT_TRUE(record_.applied_deferred_readback);
    EXPECT_TRUE(record_.applied_stale_readback);
    EXPECT_EQ(Save(), "");
    EXPECT_EQ(ReadBytes(path_), HeaderLine + DefaultFixedLines);
    // The temporary file is gone after a successful save.
    EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

TEST_F(SettingsFile, ValuesFollowTheirKeysRules) {
    // Only the named key's line may differ from the defaults, so a value that leaks into another
    // field fails the comparison too.
    struct Case {
        const char* key;
        const char* value;
        const char* written; // the field's line after loading this value
    };
    // Switches take a leading number and store whether it is nonzero: "true" has no digits and
    // gives 0, "  -7xyz" reads as -7 and gives 1. Scale, opacity and dead zone are clamped, so
    // 9999 becomes 300 and 41 becomes 40. Choices such as overlay_corner, fps_limit and
    // frames_queued fall back to their default when the value is not allowed, and so does
    // rcas_strength for -1. Named values must match exactly, including case and leading blanks.
    // 4294967396 is 2^32 + 100, hence 100.
    const Case cases[] = {
        {"show_fps", "true", "0"},
        {"show_fps", "2", "1"},
        {"show_fps", "  -7xyz", "1"},
        {"overlay_scale", "10", "50"},
        {"overlay_scale", "9999", "300"},
        {"overlay_scale", "4294967396", "100"}, // the low 32 bits
        {"overlay_corner", "7", "1"},
        {"overlay_corner", "3", "3"},
        {"overlay_opacity", "-5", "0"},
        {"overlay_layout", "2", "0"},
        {"overlay_layout", "1", "1"},
        {"menu_tab", "4", "0"},
        {"display_mode", "Fullscreen", "windowed"},
        {"display_mode", "borderless", "borderless"},
        {"window_size", "4k", "auto"},
        {"window_size", "4K", "4K"},
        {"fps_limit", "60", "0"},
        {"fps_limit", "45", "45"},
        {"anime4k", "3", "0"},
        {"anime4k", "2", "2"},
        {"rcas_strength", "", "75"},
        {"rcas_strength", "-1", "75"},
        {"rcas_strength", "0", "0"},
        {"frames_queued", "3", "1"},
        {"frames_queued", "0", "0"},
        {"frames_queued", "", "1"},
        {"frames_queued", "2", "2"},
        {"stick_dead_zone", "41", "40"},
        {"render_resolution", "1800p", "1800p"},
        {"aspect_ratio", " 21:9", "16:9"},
        {"text_language", "italian", "italian"},
        {"renderer", "corvane", "corvane"},
        {"renderer", "Corvane", "native"},
    };
    for (const Case& c : cases) {
        // A new record and store per case, so no value from the previous case can stand in for one
        // that was not read.
        Ui::Settings record;
        Ui::SettingsStore store{record};
        WriteBytes(path_, std::string{c.key} + "=" + c.value + "\n");
        ::testing::internal::CaptureStdout();
        store.Load();
        store.Save();
        std::fflush(stdout);
        static_cast<void>(::testing::internal::GetCapturedStdout());
        // A value with trailing white space loses it when read.
        EXPECT_EQ(ReadBytes(path_), HeaderLine + WithLine(DefaultFixedLines, c.key, c.written))
            << c.key << "=" << c.value;
    }
    // The overlay items set and clear their own bits only.
    WriteBytes(path_, "overlay_fps=0\noverlay_vram=5\n");
    Load();
    // Starts from the default 0b0000111: overlay_fps=0 clears bit 0, and overlay_vram=5 counts as
    // on and sets bit 6. Bits 1 and 2 stay set although the file does not mention them.
    EXPECT_EQ(record_.overlay_items.load(), 0b1000110u);
}

TEST_F(SettingsFile, UnknownKeysCommentsAndTextEntriesAreWrittenBack) {
    // A 2000-character value with a second "=" in it: the line is split at the first "=" only, and
    // the long value must come back uncut.
    const std::string key_map = "cross=" + std::string(1994, 'k');
    // Blank lines and the header are dropped, and trailing blanks and carriage returns are
    // trimmed. "vsync = 0" has the key "vsync " with a space, so it is an unknown entry. " #hash"
    // is a key as well, because "#" is not the first character. Of the two zeta lines the later
    // one wins, and the last line counts without a newline.
    WriteBytes(path_, "# my own notes\r\n"
                      "# zq settings (in-game menu: Insert / R3+L2)\n"
                      "\n"
                      "   \t\n"
                      "a line without an equals sign\n"
                      "zeta=last\n"
                      " #hash=kept\n"
                      "vsync = 0\n"
                      "alpha=5\n"
                      "alph=4\t \r\n"
                      "button_icons=\n"
                      "empty=\n"
                      "=no key\n"
                      "renderer=corvane\n"
                      "pad_map=cross=a\n"
                      "key_map=" +
                          key_map +
                          "\n"
                          "zeta=twice\n"
                          "# a later comment");
    EXPECT_EQ(Load(), "Settings: " + path_.string() + "\n");
    EXPECT_TRUE(record_.vsync.load());
    EXPECT_EQ(store_.GetValue("key_map"), key_map);
    EXPECT_EQ(Save(), "");
    // The order is header, kept comments in file order, fixed keys, text entries, then unknown
    // entries sorted by key. The empty key of "=no key" therefore comes before " #hash", and
    // "alph" before "alpha". The empty button_icons is left out, while the unknown "empty=" is
    // kept.
    EXPECT_EQ(ReadBytes(path_), HeaderLine +
                                    "# my own notes\n"
                                    "a line without an equals sign\n"
                                    "# a later comment\n" +
                                    WithLine(DefaultFixedLines, "renderer", "corvane") +
                                    "key_map=" + key_map +
                                    "\n"
                                    "pad_map=cross=a\n"
                                    "=no key\n"
                                    " #hash=kept\n"
                                    "alph=4\n"
                                    "alpha=5\n"
                                    "empty=\n"
                                    "vsync = 0\n"
                                    "zeta=twice\n");

    // The saved file reads back to the same record and the same bytes.
    const std::string first = ReadBytes(path_);
    Ui::Settings again;
    // A second store knows only what is in the file, so nothing remembered by the first one can
    // hide a loss.
    Ui::SettingsStore store{again};
    ::testing::internal::CaptureStdout();
    store.Load();
    store.Save();
    static_cast<void>(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(ReadBytes(path_), first);
}

TEST_F(SettingsFile, ALineOverTheLimitIsSkippedWholeWithAMessage) {
    // No newline follows the x's, so "vsync=0" is the end of the same overlong line. A reader that
    // cut the line at the limit and went on would take that tail for a setting.
    const std::string long_line = "unknown=" + std::string(Ui::MaxSettingsLine, 'x');
    WriteBytes(path_, "show_fps=1\n" + long_line + "vsync=0\nfsr1=1\n");
    EXPECT_EQ(Load(), "Settings: line 2 of " + path_.string() + " is longer than 65536 bytes and " +
                          "is skipped\nSettings: " + path_.string() + "\n");
    EXPECT_TRUE(record_.show_fps.load());
    EXPECT_TRUE(record_.vsync.load()); // its tail never became a line of its own
    // Reading resumes at the next real line.
    EXPECT_TRUE(record_.fsr1.load());
    Save();
    // A skipped line is not kept in memory either, so the next save drops it from the file.
    EXPECT_EQ(ReadBytes(path_).find("xxxx"), std::string::npos);
}

TEST_F(SettingsFile, EnvironmentOverridesApplyAndTheNextSaveWritesThem) {
    WriteBytes(path_, "rcas=1\nframes_queued=1\nanime4k=2\nstick_dead_zone=20\n");
    TestSupport::ScopedEnv rcas{"ZQ_RCAS", "0"};
    TestSupport::ScopedEnv frames{"ZQ_FRAMES_AHEAD", "2"};
    TestSupport::ScopedEnv anime{"ZQ_ANIME4K", ""}; // empty: ignored
    TestSupport::ScopedEnv readback{"ZQ_DEFERRED_READBACK", "0"};
    TestSupport::ScopedEnv dead_zone{"ZQ_STICK_DEAD_ZONE", "99"}; // the key's clamp applies
    Load();
    EXPECT_FALSE(record_.rcas.load());
    EXPECT_EQ(record_.frames_queued.load(), 2);
    EXPECT_EQ(record_.anime4k.load(), 2);
    EXPECT_EQ(record_.stick_dead_zone.load(), 40);
    // The file does not mention this key, so the false can only come from the override: the
    // snapshot is taken after the overrides are applied.
    EXPECT_FALSE(record_.applied_deferred_readback);
    // The save writes the values in effect, so an override outlives its variable: rcas=1 in the
    // file becomes rcas=0.
    Save();
    const std::pair<const char*, const char*> written[] = {{"rcas", "0"},
                                                           {"frames_queued", "2"},
                                                           {"anime4k", "2"},
                                                           {"deferred_readback", "0"},
                                                           {"stick_dead_zone", "40"}};
    std::string expected = DefaultFixedLines;
    for (const auto& [key, value] : written) {
        expected = WithLine(expected, key, value);
    }
    EXPECT_EQ(ReadBytes(path_), HeaderLine + expected);
}

TEST_F(SettingsFile, TheRestartSnapshotIsTakenOnceAtTheEndOfLoading) {
    WriteBytes(path_, "render_resolution=4K\naspect_ratio=32:9\ntext_language=korean\n"
                      "renderer=corvane\nstale_readback=0\n");
    Load();
    // Changes the live value after loading; the snapshot must still hold the 4 that "4K" was read
    // as.
    record_.render_resolution.exchange(1);
    EXPECT_EQ(record_.applied_render_resolution, 4);
    EXPECT_EQ(record_.applied_aspect_ratio, 2);
    EXPECT_EQ(record_.applied_text_language, 4);
    EXPECT_EQ(record_.applied_renderer, 1);
    EXPECT_FALSE(record_.applied_stale_readback);
    EXPECT_TRUE(record_.applied_deferred_readback);
}

TEST_F(SettingsFile, LinksAndDirectoriesAreRefusedAndAStaleTemporaryLinkIsNotFollowed) {
    const fs::path target = directory_ / "elsewhere.ini";
    WriteBytes(target, "show_fps=1\n");
    const fs::path link = directory_ / "link.ini";
    fs::create_symlink(target, link);
    {
        // The store was built while ZQ_CONFIG named the ordinary path, yet the messages below name
        // this one: the variable is read at each load and save. Leaving the block brings the
        // ordinary path back for the final save.
        TestSupport::ScopedEnv config{"ZQ_CONFIG", link.c_str()};
        const std::string refused = "Settings: ZQ_CONFIG " + link.string() +
                                    " is a symbolic link; settings are not read or written\n";
        EXPECT_EQ(Load(), refused);
        // The link's target says show_fps=1, so a false here shows that the link was not read
        // through.
        EXPECT_FALSE(record_.show_fps.load());
        EXPECT_EQ(Save(), refused);
        EXPECT_EQ(ReadBytes(target), "show_fps=1\n");
    }
    {
        TestSupport::ScopedEnv config{"ZQ_CONFIG", directory_.c_str()};
        EXPECT_EQ(Save(), "Settings: ZQ_CONFIG " + directory_.string() +
                              " is a directory; settings are not read or written\n");
    }
    {
        // The parent directory "no" does not exist, and a save reports that instead of creating
        // it.
        const std::string missing = (directory_ / "no" / "zq.ini").string();
        TestSupport::ScopedEnv config{"ZQ_CONFIG", missing.c_str()};
        EXPECT_EQ(Save(), "Settings: ZQ_CONFIG " + missing +
                              " is not in an existing directory; settings are not read or "
                              "written\n");
    }
    // A temporary file left behind as a link is replaced, not written through.
    fs::create_symlink(target, path_.string() + ".tmp");
    EXPECT_EQ(Save(), "");
    EXPECT_EQ(ReadBytes(target), "show_fps=1\n");
    EXPECT_EQ(ReadBytes(path_), HeaderLine + DefaultFixedLines);
}

// A process that may write nowhere in the directory; root is made an ordinary user first.
TEST_F(SettingsFile, AReadOnlyDirectoryLeavesTheOldFile) {
    WriteBytes(path_, "show_fps=1\n");
    Load();
    record_.vsync.exchange(false);
    // Read and search permission remain, so the old file can still be read while no new entry can
    // be created beside it.
    fs::permissions(directory_, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(SaveInChild([] {
                  // Root is not held back by permission bits. Setting the real, effective and
                  // saved ids cannot be undone, which is why it happens in the child; exit code 3
                  // makes SaveInChild's status check fail.
                  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
                      _exit(3);
                  }
              }),
              "Settings: cannot write " + path_.string() + ".tmp\n");
    EXPECT_EQ(ReadBytes(path_), "show_fps=1\n");
}

// A file-size limit below the file's size makes the write fail half-way: the old file stays and
// the temporary file is removed.
TEST_F(SettingsFile, AFailedWriteLeavesTheOldFile) {
    WriteBytes(path_, "show_fps=1\n");
    Load();
    EXPECT_EQ(SaveInChild([] {
                  // By default this signal ends the process. When it is ignored, the write past
                  // the limit returns an error that the save can handle.
                  signal(SIGXFSZ, SIG_IGN);
                  // The limit of 100 bytes is below the size of the settings text, but it also
                  // applies to the file that captures stdout. The expected message, about 64 bytes
                  // with a seven-digit process id, still has to fit.
                  const rlimit limit{100, 100};
                  setrlimit(RLIMIT_FSIZE, &limit);
              }),
              "Settings: cannot write " + path_.string() + ".tmp\n");
    EXPECT_EQ(ReadBytes(path_), "show_fps=1\n");
    EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

// Random edits of a full settings file: loading never fails, and a saved file loads back to the
// same file.
TEST_F(SettingsFile, MutatedFilesLoadAndSaveStably) {
    // Contains each kind of line a save writes: header, comment, fixed keys, text entries and an
    // unknown key.
    const std::string base = HeaderLine + "# note\n" + DefaultFixedLines +
                             "key_map=cross=space|return\npad_map=l2=none\nbutton_icons=xbox\n"
                             "mystery=1\n";
    // Mostly characters that matter to the parser: separators, line ends, blanks, digits and
    // signs, plus one byte outside ASCII. The view is made from a C string and so cannot hold a
    // NUL, which is drawn separately below.
    constexpr std::string_view Alphabet = "=#\n\r \t\f0123456789-+ak_\xff";
    TestSupport::RunFuzzCases(0x5e771e, 150, [&](TestSupport::FuzzCase& fuzz) {
        std::string bytes = base;
        const u32 edits = 1 + static_cast<u32>(fuzz.rng() % 12);
        for (u32 i = 0; i < edits; ++i) {
            // The offset may equal the size, so an insertion can also append. Erasing and
            // overwriting skip that offset, where there is no character to change.
            const std::size_t at = fuzz.rng() % (bytes.size() + 1);
            const char c = fuzz.rng() % 8 == 0 ? '\0' : Alphabet[fuzz.rng() % Alphabet.size()];
            switch (fuzz.rng() % 3) {
            case 0:
                bytes.insert(at, 1, c);
                break;
            case 1:
                if (at < bytes.size()) {
                    bytes.erase(at, 1);
                }
                break;
            default:
                if (at < bytes.size()) {
                    bytes[at] = c;
                }
                break;
            }
        }
        fuzz.KeepText(bytes);
        WriteBytes(path_, bytes);
        Ui::Settings first;
        Ui::SettingsStore first_store{first};
        ::testing::internal::CaptureStdout();
        first_store.Load();
        first_store.Save();
        // The first save may drop or normalise parts of the mutated input, so the stable text is
        // this one and not `bytes`. It has to be read before the second save writes to the same
        // path.
        const std::string saved = ReadBytes(path_);
        Ui::Settings second;
        Ui::SettingsStore second_store{second};
        second_store.Load();
        second_store.Save();
        std::fflush(stdout);
        static_cast<void>(::testing::internal::GetCapturedStdout());
        EXPECT_EQ(ReadBytes(path_), saved);
        EXPECT_EQ(first.overlay_items.load(), second.overlay_items.load());
        EXPECT_EQ(first_store.GetValue("key_map"), second_store.GetValue("key_map"));
    });
}

TEST_F(SettingsFile, LoadingAndSavingApplyTheDifficultyOption) {
    u32 cell = 0;
    // The cell holds the address of a local variable, so it must be cleared before the test
    // returns; the checks in between are EXPECTs, which do not leave the test early.
    Ui::DifficultyUnlockCell().store(&cell);
    Ui::Settings& settings = Ui::GetSettings();
    // This is the process-wide record and not the fixture's, so its value would carry over into
    // later tests; the last line puts it back.
    settings.unlock_true_quillmar.store(false);
    Ui::ApplyDifficultyUnlock();
    // With the option off the cell gets 4, with it on 5.
    EXPECT_EQ(cell, 4u);
    WriteBytes(path_, "unlock_true_quillmar=1\n");
    ::testing::internal::CaptureStdout();
    Ui::LoadSettings();
    EXPECT_EQ(cell, 5u);
    // Zeroed so that the 5 checked after the save can only have been written by SaveSettings.
    cell = 0;
    Ui::SaveSettings();
    static_cast<void>(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(cell, 5u);
    Ui::DifficultyUnlockCell().store(nullptr);
    settings.unlock_true_quillmar.store(false);
}

} // namespace
