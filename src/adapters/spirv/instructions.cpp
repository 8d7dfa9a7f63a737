// The code-section instructions of the builder: thin encoders over Module::Code.

#include "adapters/spirv/module.h"

namespace Spirv {

// One name supplies both the method and the opcode, so the two can't drift apart. The brace list
// selects the overload of Code that takes ids: it checks each operand, allocates the result id and
// appends the instruction to the code section.
#define ZQ_SPV_OP1(name)                                                                           \
    Id Module::Op##name(Id result_type, Id a) {                                                    \
        return Code(spv::Op::Op##name, result_type, {a});                                          \
    }
// The operands are emitted in parameter order, so a and b must already be in the order the opcode
// defines. For a non-commutative operation, swapping them still gives a well-formed module that
// computes something else.
#define ZQ_SPV_OP2(name)                                                                           \
    Id Module::Op##name(Id result_type, Id a, Id b) {                                              \
        return Code(spv::Op::Op##name, result_type, {a, b});                                       \
    }
#define ZQ_SPV_OP3(name)                                                                           \
    Id Module::Op##name(Id result_type, Id a, Id b, Id c) {                                        \
        return Code(spv::Op::Op##name, result_type, {a, b, c});                                    \
    }
// Four ids is the widest form here, well under the eight that the id-list overload of Code
// accepts. The macros suit only instructions whose operands are all ids, because a literal passed
// as an Id would be range-checked as one.
#define ZQ_SPV_OP4(name)                                                                           \
    Id Module::Op##name(Id result_type, Id a, Id b, Id c, Id d) {                                  \
        return Code(spv::Op::Op##name, result_type, {a, b, c, d});                                 \
    }
#include "adapters/spirv/instructions.inc"
#undef ZQ_SPV_OP1
#undef ZQ_SPV_OP2
#undef ZQ_SPV_OP3
#undef ZQ_SPV_OP4

namespace {

// Copies the raw values without calling CheckId, unlike the loops in the methods below, so the
// caller must pass ids that this module has allocated.
void PushIds(std::vector<std::uint32_t>& words, std::span<const Id> ids) {
    for (const Id id : ids) {
        words.push_back(id.value);
    }
}

} // namespace

// All six operands are ids, including the scope and the two memory semantics, which SPIR-V takes
// as constants rather than literals. The new value comes before the comparator, the reverse of
// many compare-and-swap signatures; swapping them still passes every check here.
Id Module::OpAtomicCompareExchange(Id result_type, Id pointer, Id scope, Id equal, Id unequal,
                                   Id value, Id comparator) {
    return Code(spv::Op::OpAtomicCompareExchange, result_type,
                {pointer, scope, equal, unequal, value, comparator});
}

// The number of constituents is open, so the operands go into a vector instead of the id-list
// overload of Code, which stops at eight.
Id Module::OpCompositeConstruct(Id result_type, std::span<const Id> constituents) {
    std::vector<std::uint32_t> words;
    for (const Id id : constituents) {
        // The span overload of Code checks only the result type, since it can't tell ids from
        // literals. Each id has to be checked before it becomes a plain word.
        CheckId(id, "constituent");
        words.push_back(id.value);
    }
    return Code(spv::Op::OpCompositeConstruct, result_type, words);
}

// The indexes are literal words, not ids, so they are copied unchecked. Taking component 1 of
// composite 12 gives the operands 12, 1 and an instruction of five words.
Id Module::OpCompositeExtract(Id result_type, Id composite,
                              std::span<const std::uint32_t> indexes) {
    CheckId(composite, "composite");
    std::vector<std::uint32_t> words{composite.value};
    words.insert(words.end(), indexes.begin(), indexes.end());
    return Code(spv::Op::OpCompositeExtract, result_type, words);
}

// The object comes before the composite, as the opcode requires. The composite itself is not
// modified: the returned id names a new value with the one element replaced.
Id Module::OpCompositeInsert(Id result_type, Id object, Id composite,
                             std::span<const std::uint32_t> indexes) {
    CheckId(object, "inserted object");
    CheckId(composite, "composite");
    std::vector<std::uint32_t> words{object.value, composite.value};
    words.insert(words.end(), indexes.begin(), indexes.end());
    return Code(spv::Op::OpCompositeInsert, result_type, words);
}

// The components are literals that number both vectors as one sequence. With two four-component
// inputs, 0 to 3 select from vector1 and 4 to 7 from vector2, so 5 is the second component of
// vector2.
Id Module::OpVectorShuffle(Id result_type, Id vector1, Id vector2,
                           std::span<const std::uint32_t> components) {
    CheckId(vector1, "shuffle vector");
    CheckId(vector2, "shuffle vector");
    std::vector<std::uint32_t> words{vector1.value, vector2.value};
    words.insert(words.end(), components.begin(), components.end());
    return Code(spv::Op::OpVectorShuffle, result_type, words);
}

// Unlike in OpCompositeExtract, the indexes are ids, because they may be computed at run time.
// Even a fixed struct member has to be passed as the id of an integer constant.
Id Module::OpAccessChain(Id result_type, Id base, std::span<const Id> indexes) {
    CheckId(base, "access chain base");
    std::vector<std::uint32_t> words{base.value};
    for (const Id id : indexes) {
        CheckId(id, "access chain index");
        words.push_back(id.value);
    }
    return Code(spv::Op::OpAccessChain, result_type, words);
}

// Without an access mask the instruction ends after the pointer, and access_literals is ignored.
// An Aligned mask with the literal 16 gives the operands pointer, 2, 16. Extra words must follow
// in the order of the mask bits, lowest first.
Id Module::OpLoad(Id result_type, Id pointer, std::optional<spv::MemoryAccessMask> access,
                  std::span<const std::uint32_t> access_literals) {
    CheckId(pointer, "load pointer");
    std::vector<std::uint32_t> words{pointer.value};
    if (access) {
        words.push_back(static_cast<std::uint32_t>(*access));
        words.insert(words.end(), access_literals.begin(), access_literals.end());
    }
    return Code(spv::Op::OpLoad, result_type, words);
}

// A store yields no value, so it goes through CodeNoResult and uses up no id. The pointer precedes
// the object, and the optional access words follow the same layout as in OpLoad.
void Module::OpStore(Id pointer, Id object, std::optional<spv::MemoryAccessMask> access,
                     std::span<const std::uint32_t> access_literals) {
    CheckId(pointer, "store pointer");
    CheckId(object, "stored object");
    std::vector<std::uint32_t> words{pointer.value, object.value};
    if (access) {
        words.push_back(static_cast<std::uint32_t>(*access));
        words.insert(words.end(), access_literals.begin(), access_literals.end());
    }
    CodeNoResult(spv::Op::OpStore, words);
}

// The set is an id obtained from GetExtInstImport, while the instruction is a literal number that
// has meaning only within that set. This is why one is checked and the other is not.
Id Module::OpExtInst(Id result_type, Id set, std::uint32_t instruction,
                     std::span<const Id> operands) {
    CheckId(set, "extended instruction set");
    std::vector<std::uint32_t> words{set.value, instruction};
    for (const Id id : operands) {
        CheckId(id, "extended instruction operand");
        words.push_back(id.value);
    }
    return Code(spv::Op::OpExtInst, result_type, words);
}

// Shared encoder for the image instructions below: fixed ids first, then the optional mask word,
// then the ids belonging to the mask. With image 7, coordinate 9, a Lod mask (2) and level 11, the
// operands are 7, 9, 2, 11.
Id Module::ImageOp(spv::Op op, Id result_type, std::initializer_list<Id> fixed,
                   std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    std::vector<std::uint32_t> words;
    for (const Id id : fixed) {
        CheckId(id, "image instruction operand");
        words.push_back(id.value);
    }
    // The operands count only when a mask is given; otherwise they are dropped, because a reader
    // can interpret them only through the mask bits. They must be listed from the lowest set bit
    // to the highest.
    if (mask) {
        words.push_back(static_cast<std::uint32_t>(*mask));
        PushIds(words, operands);
    }
    // An empty result type marks an instruction without a result. It must branch off here, since
    // Code would stop on the missing type and would also allocate an id that nothing defines.
    if (!result_type) {
        CodeNoResult(op, words);
        return Id{};
    }
    return Code(op, result_type, words);
}

Id Module::OpImageSampleImplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                    std::optional<spv::ImageOperandsMask> mask,
                                    std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageSampleImplicitLod, result_type, {sampled_image, coordinate},
                   mask, operands);
}

// The mask is not optional here: the explicit form has to carry either a Lod or a Grad operand, so
// a call without one could not be valid.
Id Module::OpImageSampleExplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageSampleExplicitLod, result_type, {sampled_image, coordinate},
                   mask, operands);
}

// The depth reference is a fixed operand directly after the coordinate, not one of the masked
// operands, and is therefore checked by ImageOp.
Id Module::OpImageSampleDrefImplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                        std::optional<spv::ImageOperandsMask> mask,
                                        std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageSampleDrefImplicitLod, result_type,
                   {sampled_image, coordinate, dref}, mask, operands);
}

Id Module::OpImageSampleDrefExplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                        spv::ImageOperandsMask mask, std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageSampleDrefExplicitLod, result_type,
                   {sampled_image, coordinate, dref}, mask, operands);
}

// The component is the id of an integer constant, not a literal channel number.
Id Module::OpImageGather(Id result_type, Id sampled_image, Id coordinate, Id component,
                         std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageGather, result_type, {sampled_image, coordinate, component},
                   mask, operands);
}

Id Module::OpImageDrefGather(Id result_type, Id sampled_image, Id coordinate, Id dref,
                             std::optional<spv::ImageOperandsMask> mask,
                             std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageDrefGather, result_type, {sampled_image, coordinate, dref}, mask,
                   operands);
}

// Fetch works on the image itself, not on a sampled image, so a caller holding a sampled image
// must extract its image first.
Id Module::OpImageFetch(Id result_type, Id image, Id coordinate,
                        std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageFetch, result_type, {image, coordinate}, mask, operands);
}

Id Module::OpImageRead(Id result_type, Id image, Id coordinate,
                       std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands) {
    return ImageOp(spv::Op::OpImageRead, result_type, {image, coordinate}, mask, operands);
}

// The empty Id as result type sends ImageOp down its path without a result, and the empty Id it
// returns is discarded.
void Module::OpImageWrite(Id image, Id coordinate, Id texel,
                          std::optional<spv::ImageOperandsMask> mask,
                          std::span<const Id> operands) {
    ImageOp(spv::Op::OpImageWrite, Id{}, {image, coordinate, texel}, mask, operands);
}

// Scopes and semantics are ids of integer constants, not the enum values themselves. A raw enum
// value passed here could fall within the allocated range, pass CheckId and name an unrelated
// object.
void Module::OpControlBarrier(Id execution_scope, Id memory_scope, Id semantics) {
    CheckId(execution_scope, "barrier scope");
    CheckId(memory_scope, "barrier scope");
    CheckId(semantics, "barrier semantics");
    const std::uint32_t words[] = {execution_scope.value, memory_scope.value, semantics.value};
    CodeNoResult(spv::Op::OpControlBarrier, words);
}

void Module::OpMemoryBarrier(Id memory_scope, Id semantics) {
    CheckId(memory_scope, "barrier scope");
    CheckId(semantics, "barrier semantics");
    const std::uint32_t words[] = {memory_scope.value, semantics.value};
    CodeNoResult(spv::Op::OpMemoryBarrier, words);
}

// With no operands the instruction is just its header word, with a word count of 1.
void Module::OpEmitVertex() {
    CodeNoResult(spv::Op::OpEmitVertex, {});
}

void Module::OpEndPrimitive() {
    CodeNoResult(spv::Op::OpEndPrimitive, {});
}

} // namespace Spirv
