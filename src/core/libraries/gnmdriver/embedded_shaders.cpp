/*
 * Binds the built-in shaders by turning an id into a register record and writing that record as a
 * set command. Data runs from the constant word arrays through State(), which on first use copies
 * them into reserved memory, makes it read-only and fills in the records that point at the copies.
 * The two set functions and EmbeddedProgramAddress go through State(), so whichever gets there
 * first does the copying. EmbeddedProgramWords reads the constants directly and triggers nothing.
 * After the set-up the shared state is only read.
 */
#include "core/libraries/gnmdriver/embedded_shaders.h"

#include <array>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/shader_commands.h"
#include "core/memory/guest_reservation.h"

namespace Libraries::GnmDriver {

namespace {

// Each program is followed by the console shader footer ("OrbShdr" signature words first), which
// the shader reader finds by searching after the code.

// A triangle covering the screen: from the vertex index, x = (id & 1) * 2 - 1 and y = (id & 2) - 1
// as floats, z 0, w 1; one parameter of 1.0.
constexpr std::array<u32, 32> Vertex0Words{
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007,
};

// Exports zero to colour target 0 as packed halves.
constexpr std::array<u32, 29> Pixel0Words{
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C,
};

// Exports zero to the first two channels of colour target 0.
constexpr std::array<u32, 27> Pixel1Words{
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F,
    0x07726468, 0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F,
    0x0FE000F2, 0x00000000, 0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002,
    0x00000002, 0x00000000, 0x00000000, 0x00000010, 0x00000003, 0x0000000C,
};

// Order must follow EmbeddedProgram, whose values index this array and EmbeddedState::address. A
// new enumerator without an entry here still compiles and leaves an empty span at the end.
constexpr std::array<std::span<const u32>, static_cast<u32>(EmbeddedProgram::Count)> ProgramWords{
    Vertex0Words,
    Pixel0Words,
    Pixel1Words,
};

// Programs start this far apart in the page: the PGM_LO granule.
constexpr u64 ProgramStride = 256;
// A program longer than its 256-byte slot would be overwritten by the next one's copy. The longest
// now is Vertex0Words, 32 words or 128 bytes.
static_assert(sizeof(Vertex0Words) <= ProgramStride && sizeof(Pixel0Words) <= ProgramStride &&
              sizeof(Pixel1Words) <= ProgramStride);

// The highest address a PGM_LO with PGM_HI 0 can name, plus one.
constexpr u64 ProgramAddressLimit = u64{1} << 40;

// Holds the addresses of the copies and one ready register record per program; the records' pgm_lo
// values derive from the addresses, so they are valid only once State() has run its set-up.
struct EmbeddedState {
    std::array<VAddr, static_cast<u32>(EmbeddedProgram::Count)> address{};
    VertexShaderRegs vertex0{};
    PixelShaderRegs pixel0{};
    PixelShaderRegs pixel1{};
};

// The register counts in 256-byte units: 0x10000100 becomes 0x100001. The cast drops no bits as
// long as the address is below ProgramAddressLimit, which State() asserts first.
u32 PgmLo(VAddr address) {
    return static_cast<u32>(address / ProgramStride);
}

// Copies the programs and fills the built-in records' PGM_LO, once per process.
const EmbeddedState& State() {
    static EmbeddedState state;
    static std::once_flag once;
    // A thread that arrives during the set-up waits in call_once until it ends, so no caller sees
    // half-filled records. The lambda captures nothing because `state` is static.
    std::call_once(once, [] {
        const u64 bytes = ProgramStride * ProgramWords.size();
        void* page = GuestMemory::ReserveAnonymous(bytes);
        ASSERT_MSG(page != nullptr, "No room for the embedded shaders");
        const VAddr base = reinterpret_cast<VAddr>(page);
        // Aligning the base is enough to align all programs, since they lie at base, base + 256
        // and base + 512. The end of the 768 bytes is tested too, so the last program is also
        // within PGM_LO's reach.
        ASSERT_MSG(base % ProgramStride == 0 && base + bytes <= ProgramAddressLimit,
                   "Embedded shaders at {:#x} cannot be addressed", base);
        for (std::size_t i = 0; i < ProgramWords.size(); ++i) {
            state.address[i] = base + i * ProgramStride;
            std::memcpy(reinterpret_cast<void*>(state.address[i]), ProgramWords[i].data(),
                        ProgramWords[i].size_bytes());
        }
        // Must come after the copy loop, because a later write to these pages would fault.
        // mprotect works on whole pages, hence the reserved size in place of the 768 bytes.
        ASSERT_MSG(mprotect(page, GuestMemory::ReservedSize(bytes), PROT_READ) == 0,
                   "Cannot make the embedded shaders read-only");

        // The indices 0, 1 and 2 used for the three records are the EmbeddedProgram values written
        // out; reordering the enum means changing them too.
        state.vertex0 = {
            .pgm_lo = PgmLo(state.address[0]),
            .pgm_hi = 0,
            .rsrc1 = 0x000C0000,
            .rsrc2 = 0x00000004,
            .out_config = 0,
            .position_format = 0x00000004,
            .output_control = 0,
        };
        state.pixel0 = {
            .pgm_lo = PgmLo(state.address[1]),
            .pgm_hi = 0,
            .rsrc1 = 0x000C0000,
            .rsrc2 = 0x00000004,
            .z_format = 0,
            .color_format = 0x00000004,
            .input_enable = 2,
            .input_address = 2,
            .input_control = 0,
            .barycentric_control = 0,
            .db_shader_control = 0x00000010,
            .cb_shader_mask = 0x0000000F,
        };
        // Differs from pixel0 in rsrc1, rsrc2, color_format and cb_shader_mask; the mask 0x3
        // matches a program that exports two channels, where pixel0 has 0xF for four.
        state.pixel1 = {
            .pgm_lo = PgmLo(state.address[2]),
            .pgm_hi = 0,
            .rsrc1 = 0x00002000,
            .rsrc2 = 0,
            .z_format = 0,
            .color_format = 0x00000002,
            .input_enable = 2,
            .input_address = 2,
            .input_control = 0,
            .barycentric_control = 0,
            .db_shader_control = 0x00000010,
            .cb_shader_mask = 0x00000003,
        };
    });
    return state;
}

} // namespace

s32 sceGnmSetEmbeddedVsShader(u32* cmd, u32 len, u32 shader_id) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The id is tested before the buffer, so an unknown id gives its own error even with a null
    // `cmd`.
    if (shader_id != 0) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ErrorUnknownEmbeddedShader;
    }
    // A longer span is accepted, unlike the draw writers' exact match. State() is reached only
    // past this test, so a refused call does not set off the copying.
    if (cmd == nullptr || len < VertexShaderDwords) {
        return -1;
    }
    WriteVertexShader(cmd, State().vertex0);
    return 0;
}

s32 sceGnmSetEmbeddedPsShader(u32* cmd, u32 len, u32 shader_id) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (shader_id > 1) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ErrorUnknownEmbeddedShader;
    }
    if (cmd == nullptr || len < PixelShaderDwords) {
        return -1;
    }
    // Only ids 0 and 1 get here, so everything other than 0 means pixel1.
    WritePixelShader(cmd, shader_id == 0 ? State().pixel0 : State().pixel1);
    return 0;
}

VAddr EmbeddedProgramAddress(EmbeddedProgram program) {
    // `program` must be a real program: Count would index one past the end, and std::array's
    // operator[] does not check.
    return State().address[static_cast<u32>(program)];
}

std::span<const u32> EmbeddedProgramWords(EmbeddedProgram program) {
    return ProgramWords[static_cast<u32>(program)];
}

} // namespace Libraries::GnmDriver
