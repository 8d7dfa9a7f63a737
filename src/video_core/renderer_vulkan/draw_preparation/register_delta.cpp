/*
 * Packs the marked blocks of a register file into a delta and plays a delta back onto another
 * file. Entry i of the block list owns the 32 dwords of contents starting at i * 32, so both
 * functions must walk the two vectors in step.
 */
#include "video_core/renderer_vulkan/draw_preparation/register_delta.h"

#include <bit>
#include <cstring>

namespace Vulkan {

void BuildRegisterDelta(const AmdGpu::RegisterFile& regs, const AmdGpu::RegisterBlockMask& mask,
                        RegisterDelta& delta) {
    constexpr u32 block_registers = AmdGpu::RegisterBlockMask::BlockRegisters;
    delta.reset = mask.reset;
    // Sized once: a checkpoint's delta is built into fresh vectors every 48 draws.
    std::size_t count = 0;
    mask.ForEachWord([&](u32, u64 bits) { count += static_cast<std::size_t>(std::popcount(bits)); });
    delta.blocks.resize(count);
    delta.contents.resize(count * block_registers);
    u16* next_block = delta.blocks.data();
    // Each round drops the lowest set bit, so a word's blocks come out ascending: word 1 with bits
    // 0 and 3 set gives 64 and 67.
    mask.ForEachWord([&](u32 word, u64 bits) {
        for (; bits != 0; bits &= bits - 1) {
            *next_block++ = static_cast<u16>(word * 64 + static_cast<u32>(std::countr_zero(bits)));
        }
    });
    u32* target = delta.contents.data();
    for (const u16 block : delta.blocks) {
        std::memcpy(target, regs.reg_array.data() + std::size_t{block} * block_registers,
                    block_registers * sizeof(u32));
        target += block_registers;
    }
}

void ApplyRegisterDelta(const RegisterDelta& delta, AmdGpu::RegisterFile& regs,
                        AmdGpu::RegisterBlockMask* mask) {
    constexpr u32 block_registers = AmdGpu::RegisterBlockMask::BlockRegisters;
    // The reset has to precede the copies at the end, or it would wipe the registers they restore.
    if (delta.reset) {
        AmdGpu::ResetRegisterFile(regs);
        if (mask) {
            mask->Clear();
            mask->reset = 1;
        }
    } else if (mask) {
        for (const u16 block : delta.blocks) {
            mask->MarkRange(u32{block} * block_registers, (u32{block} + 1) * block_registers);
        }
    }
    for (std::size_t i = 0; i < delta.blocks.size(); ++i) {
        std::memcpy(regs.reg_array.data() + std::size_t{delta.blocks[i]} * block_registers,
                    delta.contents.data() + i * block_registers, block_registers * sizeof(u32));
    }
}

} // namespace Vulkan
