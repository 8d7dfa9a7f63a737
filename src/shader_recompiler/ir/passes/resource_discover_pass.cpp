// Resource discovery: for every instruction that uses a buffer, image, sampler or the global data
// share, records the IR values behind each dword of its descriptors, recognising the few fixed
// ways in which shaders rewrite descriptor dwords before use, and marks the constant-buffer reads
// that yield descriptor dwords so that flattening gives them flat-buffer slots.
//
// Assumes SSA form after read-lane elimination. Changes no instruction except that mark. A
// descriptor dword whose origin the recompiler cannot locate at bind time (any producer other
// than an immediate, a constant read, a constant-buffer read or a user-data read) stops the
// process, as does a descriptor with more than eight sources (a phi of many descriptors).

#include "common/assert.h"
#include "shader_recompiler/ir/passes/resource_discover_pass.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

/// The producer of `value`, or null for an immediate.
Inst* DiscoveryProducer(const Value& value) {
    return value.IsImmediate() ? nullptr : value.Inst();
}

bool DiscoveryIsOp(const Value& value, Opcode op) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == op;
}

bool DiscoveryIsImm(const Value& value, u32 expected) {
    return value.IsImmediate() && !value.IsEmpty() && value.U32() == expected;
}

/// Appends every argument (phi operand) of `producer` to `sources`. A descriptor never has more
/// than eight dwords; a producer with more operands (a phi of many descriptors) would not fit.
void AppendSharpOperands(SharpSources& sources, const Inst& producer) {
    const std::size_t count = producer.NumArgs();
    ASSERT_MSG(sources.count + count <= SharpSources::MAX_SOURCES,
               "Descriptor with more than {} sources ({} operands of {})",
               SharpSources::MAX_SOURCES, sources.count + count, producer.GetOpcode());
    for (std::size_t i = 0; i < count; ++i) {
        sources.sources[sources.count++] = producer.Arg(i);
    }
}

/// The producer of a descriptor operand, which must be an instruction result.
Inst& DescriptorProducer(const Inst& inst, std::size_t arg) {
    const Value value = inst.Arg(arg);
    ASSERT_MSG(!value.IsImmediate(), "{} takes its descriptor from an immediate",
               inst.GetOpcode());
    return *value.Inst();
}

void DiscoverBufferSharp(Inst& inst, DiscoveryResult& result) {
    DiscoveredResource& record = result.emplace_back();
    record.inst = &inst;
    SharpSources& sharp = record.sharp;
    const Inst& producer = DescriptorProducer(inst, 0);
    AppendSharpOperands(sharp, producer);
    for (u32 i = 0; i < sharp.count; ++i) {
        // One level only: a lane read of a lane read stays and fails the marking.
        if (DiscoveryIsOp(sharp.sources[i], Opcode::ReadFirstLane)) {
            sharp.sources[i] = sharp.sources[i].Inst()->Arg(0);
        }
    }

    // A base relative to the shader's own code: dword 0 = code offset + pc, dword 1 = 0.
    if (DiscoveryIsOp(sharp.sources[0], Opcode::IAdd32)) {
        const Inst& add = *sharp.sources[0].Inst();
        const Value a = add.Arg(0);
        const Value b = add.Arg(1);
        if (a.IsImmediate() != b.IsImmediate()) {
            const Value pc = a.IsImmediate() ? b : a;
            const Value offset = a.IsImmediate() ? a : b;
            if (pc.Inst()->GetOpcode() == Opcode::GetPcLo) {
                sharp.sources[0] = Value{offset.U32() + pc.Inst()->Arg(0).U32()};
                sharp.sources[1] = Value{u32{0}};
                sharp.pattern = SharpPattern::PcRelativeBase;
                MarkReadConstBufferSharpSources(sharp);
                return;
            }
        }
    }

    // Dword 1 or-ed with an immediate (the producer's own operand, before the lane-read unwrap).
    if (producer.NumArgs() > 1 && DiscoveryIsOp(producer.Arg(1), Opcode::BitwiseOr32)) {
        const Inst& bit_or = *producer.Arg(1).Inst();
        if (bit_or.Arg(1).IsImmediate()) {
            sharp.pattern = SharpPattern::Dword1OrImmediate;
            sharp.pattern_immediate = bit_or.Arg(1).U32();
            sharp.sources[1] = bit_or.Arg(0);
        }
    }
    MarkReadConstBufferSharpSources(sharp);
}

/// Image dword 3 = (d3 AND 0x0FFFFFFF) OR 0xD0000000 and dword 4 = e OR (d4 AND 0xFFFFE000): a
/// cube seen as a 2D array. Sources 3 and 4 become d3 and d4.
void MatchCubeAsArray(SharpSources& sharp) {
    if (sharp.count < 5 || !DiscoveryIsOp(sharp.sources[3], Opcode::BitwiseOr32) ||
        !DiscoveryIsOp(sharp.sources[4], Opcode::BitwiseOr32)) {
        return;
    }
    const Inst& or3 = *sharp.sources[3].Inst();
    const Inst& or4 = *sharp.sources[4].Inst();
    if (!DiscoveryIsImm(or3.Arg(0), 0xD0000000) || !DiscoveryIsOp(or3.Arg(1), Opcode::BitwiseAnd32)) {
        return;
    }
    const Inst& and3 = *or3.Arg(1).Inst();
    if (!DiscoveryIsImm(and3.Arg(1), 0x0FFFFFFF)) {
        return;
    }
    if (or4.Arg(0).IsImmediate() || !DiscoveryIsOp(or4.Arg(1), Opcode::BitwiseAnd32)) {
        return;
    }
    const Inst& and4 = *or4.Arg(1).Inst();
    if (!DiscoveryIsImm(and4.Arg(1), 0xFFFFE000)) {
        return;
    }
    sharp.pattern = SharpPattern::CubeAsArray;
    sharp.sources[3] = and3.Arg(0);
    sharp.sources[4] = and4.Arg(0);
}

/// Sampler dword 0 = SelectU32(BitFieldUExtract(x, 12, 8) == 0, a AND 0xFFFFF1FF, b): the
/// anisotropy ratio cleared when x's bits 12 to 19 are zero. Source 0 becomes b.
bool CheckDisableAnisoLod0Pattern(SharpSources& sampler, const Inst& select) {
    if (select.GetOpcode() != Opcode::SelectU32 || !DiscoveryIsOp(select.Arg(0), Opcode::IEqual32)) {
        return false;
    }
    const Inst& compare = *select.Arg(0).Inst();
    if (!DiscoveryIsImm(compare.Arg(1), 0) || compare.Arg(0).IsImmediate()) {
        return false;
    }
    const Inst& extract = *compare.Arg(0).Inst();
    ASSERT_MSG(!extract.IsPhi(), "Anisotropy select compares a phi");
    if (extract.GetOpcode() != Opcode::BitFieldUExtract || !DiscoveryIsImm(extract.Arg(1), 12) ||
        !DiscoveryIsImm(extract.Arg(2), 8)) {
        return false;
    }
    const Value true_value = select.Arg(1);
    const Value false_value = select.Arg(2);
    if (!DiscoveryIsOp(true_value, Opcode::BitwiseAnd32) ||
        !DiscoveryIsImm(true_value.Inst()->Arg(1), 0xFFFFF1FF) || false_value.IsImmediate()) {
        return false;
    }
    ASSERT_MSG(!false_value.Inst()->IsPhi(), "Anisotropy select keeps a phi");
    sampler.pattern = SharpPattern::DisableAnisoLod0;
    sampler.sources[0] = false_value;
    sampler.pattern_value = extract.Arg(0);
    return true;
}

void MatchSamplerPatterns(SharpSources& sampler) {
    if (sampler.count == 0 || sampler.sources[0].IsImmediate()) {
        return;
    }
    const Inst& word = *sampler.sources[0].Inst();
    if (CheckDisableAnisoLod0Pattern(sampler, word)) {
        return;
    }
    // The address modes cleared: 0xFFFFFE00 AND y (the mask first only).
    if (word.GetOpcode() == Opcode::BitwiseAnd32 && DiscoveryIsImm(word.Arg(0), 0xFFFFFE00)) {
        sampler.pattern = SharpPattern::SamplerClearClamp;
        sampler.sources[0] = word.Arg(1);
        return;
    }
    // The first two address modes set to clamp-to-last-texel: 0x12 OR (0xFFFFFE00 AND y).
    if (word.GetOpcode() == Opcode::BitwiseOr32 && DiscoveryIsImm(word.Arg(0), 0x12) &&
        DiscoveryIsOp(word.Arg(1), Opcode::BitwiseAnd32)) {
        const Inst& mask = *word.Arg(1).Inst();
        if (DiscoveryIsImm(mask.Arg(0), 0xFFFFFE00)) {
            sampler.pattern = SharpPattern::SamplerClampLastTexel;
            sampler.sources[0] = mask.Arg(1);
            return;
        }
    }
    // The anisotropy fields cleared: y AND 0xFFF8F1FF.
    if (word.GetOpcode() == Opcode::BitwiseAnd32 && DiscoveryIsImm(word.Arg(1), 0xFFF8F1FF)) {
        sampler.pattern = SharpPattern::SamplerClearAniso;
        sampler.sources[0] = word.Arg(0);
    }
}

} // namespace

bool IsBufferAccess(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::ReadConstBuffer:
    case IR::Opcode::LoadBufferU8:
    case IR::Opcode::LoadBufferU16:
    case IR::Opcode::LoadBufferU32:
    case IR::Opcode::LoadBufferU32x2:
    case IR::Opcode::LoadBufferU32x3:
    case IR::Opcode::LoadBufferU32x4:
    case IR::Opcode::LoadBufferU64:
    case IR::Opcode::LoadBufferF32:
    case IR::Opcode::LoadBufferF32x2:
    case IR::Opcode::LoadBufferF32x3:
    case IR::Opcode::LoadBufferF32x4:
    case IR::Opcode::LoadBufferFormatF32:
    case IR::Opcode::StoreBufferU8:
    case IR::Opcode::StoreBufferU16:
    case IR::Opcode::StoreBufferU32:
    case IR::Opcode::StoreBufferU32x2:
    case IR::Opcode::StoreBufferU32x3:
    case IR::Opcode::StoreBufferU32x4:
    case IR::Opcode::StoreBufferU64:
    case IR::Opcode::StoreBufferF32:
    case IR::Opcode::StoreBufferF32x2:
    case IR::Opcode::StoreBufferF32x3:
    case IR::Opcode::StoreBufferF32x4:
    case IR::Opcode::StoreBufferFormatF32:
    case IR::Opcode::BufferAtomicIAdd32:
    case IR::Opcode::BufferAtomicIAdd64:
    case IR::Opcode::BufferAtomicISub32:
    case IR::Opcode::BufferAtomicSMin32:
    case IR::Opcode::BufferAtomicSMin64:
    case IR::Opcode::BufferAtomicUMin32:
    case IR::Opcode::BufferAtomicUMin64:
    case IR::Opcode::BufferAtomicFMin32:
    case IR::Opcode::BufferAtomicSMax32:
    case IR::Opcode::BufferAtomicSMax64:
    case IR::Opcode::BufferAtomicUMax32:
    case IR::Opcode::BufferAtomicUMax64:
    case IR::Opcode::BufferAtomicFMax32:
    case IR::Opcode::BufferAtomicInc32:
    case IR::Opcode::BufferAtomicDec32:
    case IR::Opcode::BufferAtomicAnd32:
    case IR::Opcode::BufferAtomicOr32:
    case IR::Opcode::BufferAtomicXor32:
    case IR::Opcode::BufferAtomicSwap32:
    case IR::Opcode::BufferAtomicCmpSwap32:
    case IR::Opcode::BufferAtomicFCmpSwap32:
        return true;
    default:
        return false;
    }
}

bool IsGdsAccess(const IR::Inst& inst) {
    const IR::Opcode op = inst.GetOpcode();
    if (op == IR::Opcode::DataAppend || op == IR::Opcode::DataConsume) {
        return true;
    }
    return op >= IR::Opcode::LoadSharedU16 && op <= IR::Opcode::SharedAtomicCmpSwap64 &&
           (inst.Flags() & 0xFF) != 0;
}


void MarkReadConstBufferSharpSources(const SharpSources& sources) {
    for (u32 i = 0; i < sources.count && i < SharpSources::MAX_SOURCES; ++i) {
        Inst* const producer = DiscoveryProducer(sources.sources[i]);
        if (producer == nullptr) {
            continue;
        }
        switch (producer->GetOpcode()) {
        case Opcode::ReadConst:
        case Opcode::GetUserData:
            break;
        case Opcode::ReadConstBuffer:
            producer->SetFlags(producer->Flags() | SHARP_SOURCE_BIT);
            break;
        default:
            ASSERT(false);
        }
    }
}

void DiscoverImageSharp(IR::Inst& inst, DiscoveryResult& result) {
    const Value handle_value = inst.Arg(0);
    ASSERT(!handle_value.IsImmediate() &&
           handle_value.Inst()->GetOpcode() == Opcode::ImageHandle);
    const Inst& handle = *handle_value.Inst();
    DiscoveredResource& record = result.emplace_back();
    record.inst = &inst;

    AppendSharpOperands(record.sharp, DescriptorProducer(handle, 0));
    if (!handle.Arg(1).IsImmediate()) {
        AppendSharpOperands(record.sharp, *handle.Arg(1).Inst());
    }
    MatchCubeAsArray(record.sharp);
    MarkReadConstBufferSharpSources(record.sharp);

    if (inst.GetOpcode() == Opcode::ImageSampleRaw) {
        AppendSharpOperands(record.sampler, DescriptorProducer(inst, 1));
        MatchSamplerPatterns(record.sampler);
    }
    MarkReadConstBufferSharpSources(record.sampler);
}

bool IsImageAccess(Opcode op) {
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
    }
}

DiscoveryResult ResourceDiscoverPass(IR::Program& program) {
    DiscoveryResult result;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (IsBufferAccess(op)) {
                DiscoverBufferSharp(inst, result);
            } else if (IsGdsAccess(inst)) {
                result.emplace_back().inst = &inst;
            } else if (IsImageAccess(op)) {
                DiscoverImageSharp(inst, result);
            }
        }
    }
    return result;
}

} // namespace Shader::Optimization
