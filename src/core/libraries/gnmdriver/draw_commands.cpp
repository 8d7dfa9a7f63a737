/*
 * Encodes draw and dispatch requests as PM4 type-3 packets in the caller's command buffer. A
 * writer here tests its arguments before its first store, then writes a header, the body dwords
 * and a filler that brings the command up to the reserved length. The four indirect draws without
 * a count address go through two shared bodies and differ in opcode, index source, record stride
 * and accepted stages. The count-multi draw, the direct draws and the dispatches build their
 * packets themselves, and the last two entry points write nothing and stop.
 */
#include "core/libraries/gnmdriver/draw_commands.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/packet_writer.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::MakeType3Header;
using Op = AmdGpu::Pm4ItOpcode;

// Third argument of MakeType3Header, telling the command processor whether a packet belongs to
// graphics or compute work; the dispatches must pass ShaderCompute.
constexpr u32 ShaderGraphics = 0;
constexpr u32 ShaderCompute = 1;

// Bits of a direct draw's flags besides the initiator bits and the (ignored) predicate bit.
constexpr u32 DirectDrawReservedFlags = 0x1FFFFFFEu;

// Bytes of one argument record of the multi draws.
constexpr u32 DrawArgsStride = 16;
// Five dwords against the four of DrawArgsStride. The multi draws put the stride in the packet, so
// the GPU steps from record to record by it and a wrong value misreads each record after the
// first.
constexpr u32 DrawIndexArgsStride = 20;

// Count-from-memory bit of the count-multi packet.
constexpr u32 CountFromMemory = 0x40000000u;

// Low and High split a 64-bit address over two dwords, low half first: 0x123456789A becomes
// 0x3456789A and 0x12.
constexpr u32 Low(u64 value) {
    return static_cast<u32>(value);
}
constexpr u32 High(u64 value) {
    return static_cast<u32>(value >> 32);
}

// Only upper bounds are tested, since the arguments are unsigned and 0 is legal for each. The
// check has to pass before SgprLocation is given the same stage and registers.
bool IndirectArgsValid(u32 stage, u32 vertex_sgpr, u32 instance_sgpr) {
    return stage <= MaxIndirectStage && vertex_sgpr <= MaxIndirectSgpr &&
           instance_sgpr <= MaxIndirectSgpr;
}

// The stages with a user-data base, the only ones the indexed multi draws accept.
bool HasUserDataBase(u32 stage) {
    // Narrower than IndirectArgsValid, which lets stage 3 through while this refuses it. It says
    // nothing about the SGPR numbers, so the indexed multi draws need both checks.
    return stage == 2 || stage == 4 || stage == 6;
}

// The shared body of the two single indirect draws.
s32 WriteIndirectDraw(u32* cmd, u32 len, Op opcode, u32 source, u32 data_offset, u32 stage,
                      u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    constexpr u32 length = 9;
    if (cmd == nullptr || len != length || !IndirectArgsValid(stage, vertex_sgpr, instance_sgpr)) {
        return -1;
    }
    // The 4 counts the body dwords after the header, cmd[1] to cmd[4]. Header and body make 5
    // dwords and the filler takes the other 4 of the 9, so a longer body must change the count and
    // the filler's start together.
    cmd[0] = MakeType3Header(opcode, 4, ShaderGraphics, PredicateBit(flags));
    cmd[1] = data_offset;
    cmd[2] = SgprLocation(stage, vertex_sgpr);
    cmd[3] = SgprLocation(stage, instance_sgpr);
    cmd[4] = DrawInitiator(source, flags);
    WriteFiller(cmd + 5, length - 5);
    return 0;
}

// The shared body of the two multi indirect draws; the caller has checked the stage set.
s32 WriteIndirectMultiDraw(u32* cmd, u32 len, Op opcode, u32 source, u32 stride, u32 data_offset,
                           u32 max_count, u32 stage, u32 vertex_sgpr, u32 instance_sgpr,
                           u32 flags) {
    constexpr u32 length = 11;
    if (cmd == nullptr || len != length || !IndirectArgsValid(stage, vertex_sgpr, instance_sgpr)) {
        return -1;
    }
    // Six body dwords: max_count and stride sit before the initiator and move it to cmd[6]. The 7
    // packet dwords and a filler of 4 make up the 11.
    cmd[0] = MakeType3Header(opcode, 6, ShaderGraphics, PredicateBit(flags));
    cmd[1] = data_offset;
    cmd[2] = SgprLocation(stage, vertex_sgpr);
    cmd[3] = SgprLocation(stage, instance_sgpr);
    cmd[4] = max_count;
    cmd[5] = stride;
    cmd[6] = DrawInitiator(source, flags);
    WriteFiller(cmd + 7, length - 7);
    return 0;
}

} // namespace

s32 sceGnmDrawIndex(u32* cmd, u32 len, u32 index_count, u64 index_addr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    constexpr u32 length = 10;
    // Indices are at least 16 bits wide, hence the even address. The flag mask covers bits 1 to
    // 28, so 0x20000001 is accepted and 0x8 is refused.
    if (cmd == nullptr || len != length || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & DirectDrawReservedFlags) != 0) {
        return -1;
    }
    cmd[0] = MakeType3Header(Op::DrawIndex2, 5);
    // The count goes in twice, as the size limit here and as the number to draw in cmd[4]; being
    // equal, the limit does not cut the draw short.
    cmd[1] = index_count; // maximum size
    cmd[2] = Low(index_addr);
    cmd[3] = High(index_addr);
    cmd[4] = index_count;
    cmd[5] = DrawInitiator(DrawSourceDma, flags);
    WriteFiller(cmd + 6, length - 6);
    return 0;
}

s32 sceGnmDrawIndexAuto(u32* cmd, u32 len, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    constexpr u32 length = 7;
    if (cmd == nullptr || len != length || (flags & DirectDrawReservedFlags) != 0) {
        return -1;
    }
    cmd[0] = MakeType3Header(Op::DrawIndexAuto, 2);
    cmd[1] = index_count;
    cmd[2] = DrawInitiator(DrawSourceAutoIndex, flags);
    WriteFiller(cmd + 3, length - 3);
    return 0;
}

s32 sceGnmDrawIndexOffset(u32* cmd, u32 len, u32 index_offset, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    constexpr u32 length = 9;
    if (cmd == nullptr || len != length) {
        return -1;
    }
    // Unlike the two direct draws above, this one tests no flag bits and hands bit 0 to the header
    // as the predicate.
    cmd[0] = MakeType3Header(Op::DrawIndexOffset2, 4, ShaderGraphics, PredicateBit(flags));
    cmd[1] = index_count; // maximum size
    cmd[2] = index_offset;
    cmd[3] = index_count;
    cmd[4] = DrawInitiator(DrawSourceDma, flags);
    WriteFiller(cmd + 5, length - 5);
    return 0;
}

s32 sceGnmDrawIndirect(u32* cmd, u32 len, u32 data_offset, u32 stage, u32 vertex_sgpr,
                       u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // No stage test is needed beyond the shared body's, so all stages from 0 to 6 are accepted.
    return WriteIndirectDraw(cmd, len, Op::DrawIndirect, DrawSourceAutoIndex, data_offset, stage,
                             vertex_sgpr, instance_sgpr, flags);
}

s32 sceGnmDrawIndexIndirect(u32* cmd, u32 len, u32 data_offset, u32 stage, u32 vertex_sgpr,
                            u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIndirectDraw(cmd, len, Op::DrawIndexIndirect, DrawSourceDma, data_offset, stage,
                             vertex_sgpr, instance_sgpr, flags);
}

s32 sceGnmDrawIndirectMulti(u32* cmd, u32 len, u32 data_offset, u32 max_count, u32 stage,
                            u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteIndirectMultiDraw(cmd, len, Op::DrawIndirectMulti, DrawSourceAutoIndex,
                                  DrawArgsStride, data_offset, max_count, stage, vertex_sgpr,
                                  instance_sgpr, flags);
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmd, u32 len, u32 data_offset, u32 max_count, u32 stage,
                                 u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Tested here because the shared body also serves the non-indexed form and would accept stages
    // such as 0 or 3.
    if (!HasUserDataBase(stage)) {
        return -1;
    }
    return WriteIndirectMultiDraw(cmd, len, Op::DrawIndexIndirectMulti, DrawSourceDma,
                                  DrawIndexArgsStride, data_offset, max_count, stage, vertex_sgpr,
                                  instance_sgpr, flags);
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmd, u32 len, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 stage, u32 vertex_sgpr, u32 instance_sgpr,
                                      u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    constexpr u32 length = 16;
    if (cmd == nullptr || len != length || !HasUserDataBase(stage) ||
        !IndirectArgsValid(stage, vertex_sgpr, instance_sgpr)) {
        return -1;
    }
    // The packet starts at cmd[3], not cmd[0]: 3 filler dwords, 1 header, 9 body dwords and 3 more
    // filler dwords make 16.
    WriteFiller(cmd, 3);
    cmd[3] =
        MakeType3Header(Op::DrawIndexIndirectCountMulti, 9, ShaderGraphics, PredicateBit(flags));
    cmd[4] = data_offset;
    cmd[5] = SgprLocation(stage, vertex_sgpr);
    cmd[6] = SgprLocation(stage, instance_sgpr);
    // With a zero address the bit stays clear and max_count alone sets the number of draws; the
    // two address dwords below are then zero as well.
    cmd[7] = count_addr != 0 ? CountFromMemory : 0;
    cmd[8] = max_count;
    cmd[9] = Low(count_addr);
    cmd[10] = High(count_addr);
    cmd[11] = DrawIndexArgsStride;
    cmd[12] = DrawInitiator(DrawSourceDma, flags);
    WriteFiller(cmd + 13, length - 13);
    return 0;
}

s32 sceGnmDispatchDirect(u32* cmd, u32 len, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    constexpr u32 length = 9;
    // OR-ing the counts tests the top bit of all three at once: 0x80000000 in one of them refuses
    // the call, while 0x7FFFFFFF and 0 pass.
    if (cmd == nullptr || len != length || ((threads_x | threads_y | threads_z) >> 31) != 0) {
        return -1;
    }
    cmd[0] = MakeType3Header(Op::DispatchDirect, 4, ShaderCompute, PredicateBit(flags));
    cmd[1] = threads_x;
    cmd[2] = threads_y;
    cmd[3] = threads_z;
    cmd[4] = DispatchInitiator(flags);
    WriteFiller(cmd + 5, length - 5);
    return 0;
}

s32 sceGnmDispatchIndirect(u32* cmd, u32 len, u32 data_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    constexpr u32 length = 7;
    if (cmd == nullptr || len != length) {
        return -1;
    }
    // Only the buffer and its length can refuse this call; data_offset goes into the packet
    // unchecked. Header, 2 body dwords and 4 filler dwords make 7.
    cmd[0] = MakeType3Header(Op::DispatchIndirect, 2, ShaderCompute, PredicateBit(flags));
    cmd[1] = data_offset;
    cmd[2] = DispatchInitiator(flags);
    WriteFiller(cmd + 3, length - 3);
    return 0;
}

s32 sceGnmDrawIndexMultiInstanced(u32*, u32) {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    // The declaration is [[noreturn]] and there is no return value, so control must not get past
    // this line.
    UNREACHABLE();
}

s32 sceGnmDrawIndirectCountMulti(u32*, u32) {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    UNREACHABLE();
}

} // namespace Libraries::GnmDriver
