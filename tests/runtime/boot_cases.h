/*
 * Builds a list of edits to a sample boot file description, each paired with the outcome the
 * loader must produce. A row's edit runs on a description rather than on finished bytes, so it can
 * change a field, a declared count or the length of the serialized file. Control then passes
 * through the stages in order: reading, placing, protecting, running. A row names the one where
 * its file must stop, and the message pins down which check stopped it, so a row is useful only if
 * its file passes the checks that come earlier.
 */
#pragma once

// The table of crafted boot files shared by the in-process reader test and the test of the real
// binary: each case damages (or stretches) the sample boot file and says what must happen.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "boot_samples.h"

namespace LoaderTest {

/// Where a case is decided.
enum class Stage {
    Read,    ///< refused while reading the tables
    // The declared image size is compared with the bytes present only here. A declared 512 MiB is
    // within the reader's limit and fails at this stage, while one byte more is already refused in
    // Read.
    Place,   ///< tables accepted; refused when the image is placed
    // An entry offset inside the image but not in executable memory gets this far; an entry equal
    // to the image size is refused in Read.
    Protect, ///< loaded; refused when the segments are protected
    Runs,    ///< loads and runs to its exit status 0
};

// Rows are filled by position, so the order of these fields must match the table; a new field
// belongs at the end with a default, as strict_imports has.
struct BootCase {
    const char* name;
    // Format version of the sample, 1 to 5. Rows that edit capabilities use 2, rows that edit
    // modules use 3 or later, and those for eboot TLS or native bindings use 4 or later.
    u32 version;
    // Edits the description in place before it is serialized; an empty body leaves the sample as
    // it is.
    std::function<void(BootTool::BootDescription&)> damage;
    Stage stage;
    // Null in the rows whose stage is Runs, so look at the stage before using it as a string.
    const char* message; ///< the loader's message for refusals
    // Set in one row only, which shows that unknown capabilities are refused with the same message
    // in either mode.
    bool strict_imports = false;
};

/// Test names and failure messages show the case's name, not its bytes.
inline void PrintTo(const BootCase& c, std::ostream* out) {
    *out << c.name;
}

using Desc = BootTool::BootDescription;

// The description keeps declared sizes and counts apart from the data itself: image_size,
// relocation_count and import_count can exceed the limits without the table having to supply that
// many bytes or records.
inline std::vector<BootCase> BootCases() {
    // Being constexpr, this can be used in lambdas that capture nothing. Rows that call
    // pad_segments must capture it, and by value, because the lambdas outlive this function's
    // locals.
    constexpr u64 page = SamplePage;
    // Zero-size segments at offset 0 are legal, so they pad the table to any count.
    const auto pad_segments = [](Desc& d, std::size_t count) {
        // Keeps the sample's own segments and appends empty ones up to `count`, so the 64-segment
        // row still has its code and runs; a count below the sample's would drop real segments.
        d.segments.resize(count, Runtime::BootSegment{0, 0, 0});
    };
    // Many rows come in pairs on either side of a limit, and both must move if the limit does: 64
    // and 65 segments, names of 127 and 128 characters, an addend of page - 1 and page. A
    // relocation at 0x2FF8 fits because its 8 bytes end at 0x3000, while one at 0x1FFC would cross
    // 0x2000. `truncate` counts bytes removed from the end, so size - 7 leaves 7 bytes, one short
    // of the signature.
    return {
        // Versions, all valid.
        {"v1_runs", 1, [](Desc&) {}, Stage::Runs, nullptr},
        {"v2_runs", 2, [](Desc&) {}, Stage::Runs, nullptr},
        {"v2_capabilities_1_runs", 2, [](Desc& d) { d.capabilities = 1; }, Stage::Runs, nullptr},
        {"v3_runs", 3, [](Desc&) {}, Stage::Runs, nullptr},
        {"v4_runs", 4, [](Desc&) {}, Stage::Runs, nullptr},
        {"v5_runs", 5, [](Desc&) {}, Stage::Runs, nullptr},

        // Signature and truncation.
        {"short_magic", 1, [](Desc& d) { d.truncate = SerializeBootFile(d).size() - 7; },
         Stage::Read, "bad boot file signature"},
        {"unknown_magic", 1, [](Desc& d) { d.magic = "G3PROBE6"; }, Stage::Read,
         "bad boot file signature"},
        {"lower_case_magic", 1, [](Desc& d) { d.magic = "g3probe1"; }, Stage::Read,
         "bad boot file signature"},
        {"header_cut_short", 1, [](Desc& d) { d.truncate = SerializeBootFile(d).size() - 47; },
         Stage::Read, "truncated boot file"},
        {"v5_cut_in_modules", 5, [](Desc& d) { d.truncate = SerializeBootFile(d).size() - 130; },
         Stage::Read, "truncated boot file"},
        {"cut_in_relocations", 1,
         [=](Desc& d) {
             // The image is the last part of the file and the relocations come just before it, so
             // without image bytes the file ends with the last relocation.
             d.image.clear();
             // Still declares four pages, so the header passes the limit on image size and reading
             // goes on to the relocations.
             d.image_size = 4 * page;
             // Cuts into the last 32-byte relocation and leaves 24 bytes of it.
             d.truncate = 8;
         },
         Stage::Read, "truncated boot file"},

        // Capabilities.
        {"capabilities_2", 2, [](Desc& d) { d.capabilities = 2; }, Stage::Read,
         "unknown runtime capabilities"},
        {"capabilities_2_strict", 2, [](Desc& d) { d.capabilities = 2; }, Stage::Read,
         "unknown runtime capabilities", true},

        // Limits.
        {"image_size_0", 1, [](Desc& d) { d.image_size = 0; }, Stage::Read,
         "boot file limits exceeded"},
        {"image_512MiB", 1, [](Desc& d) { d.image_size = Runtime::MaxBootImageSize; }, Stage::Place,
         "incorrect memory image size"},
        {"image_512MiB_plus_1", 1, [](Desc& d) { d.image_size = Runtime::MaxBootImageSize + 1; },
         Stage::Read, "boot file limits exceeded"},
        {"entry_at_image_end", 1, [](Desc& d) { d.entry = d.image.size(); }, Stage::Read,
         "boot file limits exceeded"},
        {"segments_0", 1, [](Desc& d) { d.segments.clear(); }, Stage::Read,
         "boot file limits exceeded"},
        {"segments_64", 1, [=](Desc& d) { pad_segments(d, 64); }, Stage::Runs, nullptr},
        {"segments_65", 1, [=](Desc& d) { pad_segments(d, 65); }, Stage::Read,
         "boot file limits exceeded"},
        {"relocations_1000001", 1, [](Desc& d) { d.relocation_count = 1000001; }, Stage::Read,
         "boot file limits exceeded"},
        {"imports_100001", 1, [](Desc& d) { d.import_count = 100001; }, Stage::Read,
         "boot file limits exceeded"},

        // Modules and TLS.
        {"v5_module_count_0", 5, [](Desc& d) { d.module_count = 0; }, Stage::Read,
         "invalid module count"},
        {"v5_module_count_17", 5, [](Desc& d) { d.module_count = 17; }, Stage::Read,
         "invalid module count"},
        {"v5_16_modules", 5, [](Desc& d) { d.modules.resize(16, d.modules[0]); }, Stage::Runs,
         nullptr},
        {"eboot_tls_init_over_memory", 4, [](Desc& d) { d.eboot_tls.initialized_size = 33; },
         Stage::Read, "invalid eboot TLS metadata"},
        {"eboot_tls_memory_over_1MiB", 5, [](Desc& d) { d.eboot_tls.memory_size = 1048577; },
         Stage::Read, "invalid eboot TLS metadata"},
        {"eboot_tls_alignment_3", 5, [](Desc& d) { d.eboot_tls.alignment = 3; }, Stage::Read,
         "invalid eboot TLS metadata"},
        {"eboot_tls_alignment_8192", 5, [](Desc& d) { d.eboot_tls.alignment = 8192; }, Stage::Read,
         "invalid eboot TLS metadata"},
        {"eboot_tls_past_image", 5, [](Desc& d) { d.eboot_tls.image_offset = 4 * page - 4; },
         Stage::Read, "invalid eboot TLS metadata"},
        {"module_base_at_image_end", 5, [](Desc& d) { d.modules[0].base = 4 * page; }, Stage::Read,
         "invalid linked module metadata"},
        {"module_size_0", 5, [](Desc& d) { d.modules[0].size = 0; }, Stage::Read,
         "invalid linked module metadata"},
        {"module_past_image", 3, [](Desc& d) { d.modules[0].size = 3 * page + 1; }, Stage::Read,
         "invalid linked module metadata"},
        {"module_init_at_end", 5, [](Desc& d) { d.modules[0].initializer = 0x3000; }, Stage::Read,
         "invalid linked module metadata"},
        {"module_tls_id_1", 5, [](Desc& d) { d.modules[0].tls_module_id = 1; }, Stage::Read,
         "invalid linked module metadata"},
        {"module_tls_id_8", 5, [](Desc& d) { d.modules[0].tls_module_id = 8; }, Stage::Read,
         "invalid linked module metadata"},
        {"module_tls_init_over_memory", 4, [](Desc& d) { d.modules[0].tls_initialized_size = 17; },
         Stage::Read, "invalid linked module metadata"},
        {"module_tls_id_0_skips_tls_checks", 5,
         [](Desc& d) {
             // With id 0 the module's other TLS fields must be ignored; the next two values would
             // be refused if they were looked at.
             d.modules[0].tls_module_id = 0;
             // The largest offset also wraps: adding the 5 bytes below gives 4, which a careless
             // range check would accept.
             d.modules[0].tls_image_offset = ~u64{0};
             d.modules[0].tls_initialized_size = 5;
         },
         Stage::Runs, nullptr},
        {"module_init_unmapped", 5,
         [](Desc& d) { d.modules[0] = {0x3000, 0x1000, 0x3000, 0, 0, 0, 0}; }, Stage::Read,
         "unmapped module metadata"},
        {"module_tls_across_segments", 5, [](Desc& d) { d.modules[0].tls_image_offset = 0x1FF8; },
         Stage::Read, "unmapped module metadata"},
        {"procparam_unmapped", 5, [](Desc& d) { d.process_param_offset = 0x2FC1; }, Stage::Read,
         "unmapped procparam"},
        {"procparam_last_64_bytes", 5, [](Desc& d) { d.process_param_offset = 0x2FC0; },
         Stage::Runs, nullptr},

        // Native bindings.
        {"bindings_over_imports", 5,
         [](Desc& d) {
             // Three bindings against the sample's two imports. The third repeats the second, yet
             // the expected message is about the count, so that check has to come before the one
             // for duplicates.
             d.bindings = {{0, 0x1000, 1}, {1, 0x2000, 2}, {1, 0x2000, 2}};
         },
         Stage::Read, "invalid binding count"},
        {"binding_outside_modules", 5,
         [](Desc& d) {
             // A binding is import index, image offset, kind. Offset 0x0800 is inside the image
             // but below the sample's module.
             d.bindings = {{0, 0x0800, 1}};
         },
         Stage::Read, "invalid native binding"},
        {"binding_import_out_of_range", 5,
         [](Desc& d) {
             // The sample has imports 0 and 1, so index 2 is the first one out of range.
             d.bindings = {{2, 0x1000, 1}};
         },
         Stage::Read, "invalid native binding"},
        {"binding_kind_3", 5,
         [](Desc& d) {
             d.bindings = {{0, 0x1000, 3}};
         },
         Stage::Read, "invalid native binding"},
        {"two_bindings_one_import", 5,
         [](Desc& d) {
             // Two bindings do not exceed the two imports, so the count check passes and the
             // repeated index 0 is what gets refused, although the offsets differ.
             d.bindings = {{0, 0x1000, 1}, {0, 0x1010, 1}};
         },
         Stage::Read, "invalid native binding"},
        {"bindings_valid", 4,
         [](Desc& d) {
             // Kind 1 points at executable memory and kind 2 at 0x2000, which is not executable; a
             // later row shows that kind 1 is refused there.
             d.bindings = {{0, 0x1000, 1}, {1, 0x2000, 2}};
         },
         Stage::Runs, nullptr},
        {"binding_unmapped", 5,
         [](Desc& d) {
             // Widens the module so that 0x3000 lies inside it; otherwise the binding would be
             // refused as outside the modules before the segment check.
             d.modules[0].size = 0x3000;
             d.bindings = {{1, 0x3000, 2}};
         },
         Stage::Read, "unmapped native export"},
        {"binding_function_not_executable", 5,
         [](Desc& d) {
             // Same offset as the second binding of the valid row, but with kind 1, which demands
             // an executable segment.
             d.bindings = {{0, 0x2000, 1}};
         },
         Stage::Read, "native function is not executable"},

        // Segments.
        {"segment_unaligned", 1,
         [](Desc& d) {
             d.segments[2].offset = 0x2001;
             // One byte keeps the end at 0x2002, well inside the image, so only the unaligned
             // offset can cause the refusal.
             d.segments[2].size = 1;
         },
         Stage::Read, "bad segment"},
        {"segment_past_image", 1, [](Desc& d) { d.segments[2].size = 0x2001; }, Stage::Read,
         "bad segment"},
        {"segment_offset_past_image", 1,
         [](Desc& d) {
             // A size of zero does not excuse the offset: 0x5000 is past the image and is refused,
             // whereas the empty padding segments at offset 0 are accepted.
             d.segments[2] = {0x5000, 0, 6};
         },
         Stage::Read, "bad segment"},
        {"segment_flags_8", 1, [](Desc& d) { d.segments[2].flags = 8; }, Stage::Read,
         "bad segment"},

        // Import names.
        {"import_names_cut", 1,
         [](Desc& d) { d.truncate = d.image.size() + 32 * d.relocations.size() + 1; }, Stage::Read,
         "truncated import names"},
        {"import_name_unterminated", 1, [](Desc& d) { d.imports[1] = std::string(128, 'x'); },
         Stage::Read, "unterminated import name"},
        {"import_name_127_characters", 1, [](Desc& d) { d.imports[1] = std::string(127, 'x'); },
         Stage::Runs, nullptr},

        // Relocations.
        {"relocation_outside_segments", 1, [](Desc& d) { d.relocations[0].offset = 0x3000; },
         Stage::Read, "bad relocation"},
        {"relocation_straddles_segments", 1, [](Desc& d) { d.relocations[0].offset = 0x1FFC; },
         Stage::Read, "bad relocation"},
        {"relocation_at_segment_end", 1, [](Desc& d) { d.relocations[0].offset = 0x2FF8; },
         Stage::Runs, nullptr},
        {"relocation_kind_3", 1, [](Desc& d) { d.relocations[0].kind = 3; }, Stage::Read,
         "bad relocation"},
        {"relocation_kind_0_addend", 1, [](Desc& d) { d.relocations[0].addend = 1; }, Stage::Read,
         "bad relocation"},
        {"relocation_kind_0_target_outside", 1,
         [](Desc& d) { d.relocations[0].value = 4 * page + 1; }, Stage::Read, "bad relocation"},
        // One past the end, as `_end` symbols and array ends produce.
        {"relocation_kind_0_target_image_end", 1,
         [](Desc& d) { d.relocations[0].value = 4 * page; }, Stage::Runs, nullptr},
        {"relocation_kind_0_target_last_byte", 1,
         [](Desc& d) { d.relocations[0].value = 4 * page - 1; }, Stage::Runs, nullptr},
        {"relocation_import_out_of_range", 1, [](Desc& d) { d.relocations[1].value = 2; },
         Stage::Read, "bad relocation"},
        {"relocation_function_addend", 1, [](Desc& d) { d.relocations[1].addend = 8; }, Stage::Read,
         "bad relocation"},
        {"relocation_data_addend_page", 1, [](Desc& d) { d.relocations[2].addend = page; },
         Stage::Read, "bad relocation"},
        {"relocation_data_addend_page_minus_1", 1,
         [](Desc& d) { d.relocations[2].addend = page - 1; }, Stage::Runs, nullptr},

        // The image.
        {"byte_after_image", 1, [](Desc& d) { d.trailing = 1; }, Stage::Place,
         "incorrect memory image size"},
        {"image_byte_missing", 1, [](Desc& d) { d.truncate = 1; }, Stage::Place,
         "incorrect memory image size"},
        {"entry_not_executable", 1, [](Desc& d) { d.entry = 0x2000; }, Stage::Protect,
         "entry is not executable"},
        {"entry_outside_segments", 1, [](Desc& d) { d.entry = 0x3000; }, Stage::Protect,
         "entry is not executable"},
    };
}

} // namespace LoaderTest
