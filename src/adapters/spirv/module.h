// A small SPIR-V module builder: hands out result ids, keeps each section of the logical layout
// apart, returns one id for identical type and constant declarations, and assembles the words.
//
// One Module belongs to one thread. Ids are only meaningful inside the module that made them.
// Misuse of the builder (a phi patch on a word that is not an OpPhi, a label placed twice, an id
// from nowhere) takes the assertion stop: it is a bug in the caller, never a property of input.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

namespace Spirv {

/// A SPIR-V result id. Zero means "none".
struct Id {
    std::uint32_t value = 0;

    constexpr Id() = default;
    constexpr explicit Id(std::uint32_t v) : value{v} {}
    constexpr bool operator==(const Id&) const = default;
    constexpr explicit operator bool() const { return value != 0; }
};

class Module {
public:
    /// `version` is the header's version word, e.g. 0x00010600 for SPIR-V 1.6.
    explicit Module(std::uint32_t version = 0x00010600);
    virtual ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// The module in the standard logical layout: header (magic, version, generator 0, id bound,
    /// schema 0), capabilities, extensions, imports, memory model, entry points, execution modes,
    /// debug strings, names, decorations, declarations, code.
    std::vector<std::uint32_t> Assemble() const;

    // ---- ids ----

    /// A fresh id that is not placed yet (labels and functions are placed later).
    Id AllocateId();
    /// The last id handed out (0 when none). The header's bound is this + 1.
    std::uint32_t IdCount() const { return id_count_; }

    // ---- module-level declarations ----

    /// Capabilities and extensions are sets: adding one twice keeps one.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view name);
    /// The import of an extended instruction set; the same name always gives the same id.
    Id GetExtInstImport(std::string_view name);
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                       std::span<const Id> interfaces);
    void AddExecutionMode(Id function, spv::ExecutionMode mode,
                          std::span<const std::uint32_t> literals = {});
    template <typename... Literals>
    void AddExecutionMode(Id function, spv::ExecutionMode mode, std::uint32_t first,
                          Literals... rest) {
        const std::uint32_t words[] = {first, static_cast<std::uint32_t>(rest)...};
        AddExecutionMode(function, mode, std::span<const std::uint32_t>{words});
    }

    bool HasCapability(spv::Capability capability) const;
    bool HasExtension(std::string_view name) const;

    // ---- debug ----

    /// OpName; returns `target` so that declarations can be named in line.
    Id Name(Id target, std::string_view name);
    void MemberName(Id struct_type, std::uint32_t member, std::string_view name);
    /// A new OpString (never deduplicated).
    Id String(std::string_view text);

    // ---- decorations (an identical decoration is kept once) ----

    Id Decorate(Id target, spv::Decoration decoration,
                std::span<const std::uint32_t> literals = {});
    Id Decorate(Id target, spv::Decoration decoration, std::uint32_t literal);
    Id Decorate(Id target, spv::Decoration decoration, spv::BuiltIn builtin);
    void MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                        std::span<const std::uint32_t> literals = {});
    void MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                        std::uint32_t literal);
    void MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                        spv::BuiltIn builtin);

    // ---- types (deduplicated) ----

    Id TypeVoid();
    Id TypeBool();
    Id TypeInt(std::uint32_t width, bool is_signed);
    Id TypeFloat(std::uint32_t width);
    Id TypeVector(Id component, std::uint32_t count);
    Id TypeArray(Id element, Id length);
    Id TypeRuntimeArray(Id element);
    Id TypeStruct(std::span<const Id> members);
    template <typename... Ids>
    Id TypeStruct(Id first, Ids... rest) {
        const Id members[] = {first, rest...};
        return TypeStruct(std::span<const Id>{members});
    }
    Id TypePointer(spv::StorageClass storage, Id pointee);
    Id TypeFunction(Id return_type, std::span<const Id> parameters = {});
    template <typename... Ids>
    Id TypeFunction(Id return_type, Id first, Ids... rest) {
        const Id params[] = {first, rest...};
        return TypeFunction(return_type, std::span<const Id>{params});
    }
    Id TypeImage(Id sampled_type, spv::Dim dim, std::uint32_t depth, bool arrayed, bool ms,
                 std::uint32_t sampled, spv::ImageFormat format);
    Id TypeSampler();
    Id TypeSampledImage(Id image_type);

    // ---- constants (deduplicated by type and value) ----

    Id Constant(Id type, std::uint32_t value);
    Id Constant(Id type, std::uint64_t value);
    Id Constant(Id type, float value);
    Id Constant(Id type, double value);
    Id ConstantTrue(Id bool_type);
    Id ConstantFalse(Id bool_type);
    Id ConstantComposite(Id type, std::span<const Id> constituents);
    template <typename... Ids>
    Id ConstantComposite(Id type, Id first, Ids... rest) {
        const Id parts[] = {first, rest...};
        return ConstantComposite(type, std::span<const Id>{parts});
    }
    Id ConstantNull(Id type);
    /// OpUndef among the declarations (one per type).
    Id OpUndef(Id type);

    // ---- variables ----

    /// A module-scope OpVariable (never deduplicated).
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage, Id initializer = Id{});
    /// A Function-storage OpVariable written at the current end of the code; the caller places it
    /// at the start of a function's first block.
    Id AddLocalVariable(Id pointer_type, Id initializer = Id{});

    // ---- functions and control flow ----

    /// OpFunction; `reserved` places an id from AllocateId (a function called before it is
    /// defined), otherwise a fresh id is taken.
    Id OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type,
                  Id reserved = Id{});
    Id OpFunctionParameter(Id type);
    void OpFunctionEnd();
    Id OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments = {});
    template <typename... Ids>
    Id OpFunctionCall(Id result_type, Id function, Id first, Ids... rest) {
        const Id args[] = {first, rest...};
        return OpFunctionCall(result_type, function, std::span<const Id>{args});
    }

    /// A new label, placed at once.
    Id OpLabel();
    /// Places a label reserved earlier with AllocateId; each id can be placed once.
    Id AddLabel(Id label);

    void OpBranch(Id target);
    void OpBranchConditional(Id condition, Id true_label, Id false_label);
    void OpSelectionMerge(Id merge, spv::SelectionControlMask control);
    void OpLoopMerge(Id merge, Id continue_target, spv::LoopControlMask control);
    void OpReturn();
    void OpReturnValue(Id value);
    void OpUnreachable();
    void OpDemoteToHelperInvocation();

    // ---- phis and patching ----

    /// OpPhi with (value, parent label) pairs. A value of 0 is a placeholder to be patched later.
    Id OpPhi(Id result_type, std::span<const Id> value_label_pairs);
    /// The word position inside the code section where the next instruction will start.
    std::size_t CodePosition() const { return code_.size(); }
    /// Number of (value, label) pairs of the OpPhi starting at `position`.
    std::size_t PhiOperandCount(std::size_t position) const;
    /// Reads pair `index` of the OpPhi at `position`.
    Id PhiOperandValue(std::size_t position, std::size_t index) const;
    Id PhiOperandLabel(std::size_t position, std::size_t index) const;
    /// Rewrites pair `index` of the OpPhi at `position` (ids may be 0, but not unknown ids).
    void PatchPhiOperand(std::size_t position, std::size_t index, Id value, Id label);

    // ---- instructions with a result ----
#define ZQ_SPV_OP1(name) Id Op##name(Id result_type, Id a);
#define ZQ_SPV_OP2(name) Id Op##name(Id result_type, Id a, Id b);
#define ZQ_SPV_OP3(name) Id Op##name(Id result_type, Id a, Id b, Id c);
#define ZQ_SPV_OP4(name) Id Op##name(Id result_type, Id a, Id b, Id c, Id d);
#include "adapters/spirv/instructions.inc"
#undef ZQ_SPV_OP1
#undef ZQ_SPV_OP2
#undef ZQ_SPV_OP3
#undef ZQ_SPV_OP4

    /// (type, pointer, scope, semantics, value, comparator)
    Id OpAtomicCompareExchange(Id result_type, Id pointer, Id scope, Id equal, Id unequal, Id value,
                               Id comparator);
    Id OpCompositeConstruct(Id result_type, std::span<const Id> constituents);
    template <typename... Ids>
    Id OpCompositeConstruct(Id result_type, Id first, Ids... rest) {
        const Id parts[] = {first, rest...};
        return OpCompositeConstruct(result_type, std::span<const Id>{parts});
    }
    Id OpCompositeExtract(Id result_type, Id composite, std::span<const std::uint32_t> indexes);
    template <typename... Literals>
    Id OpCompositeExtract(Id result_type, Id composite, std::uint32_t first, Literals... rest) {
        const std::uint32_t idx[] = {first, static_cast<std::uint32_t>(rest)...};
        return OpCompositeExtract(result_type, composite, std::span<const std::uint32_t>{idx});
    }
    Id OpCompositeInsert(Id result_type, Id object, Id composite,
                         std::span<const std::uint32_t> indexes);
    template <typename... Literals>
    Id OpCompositeInsert(Id result_type, Id object, Id composite, std::uint32_t first,
                         Literals... rest) {
        const std::uint32_t idx[] = {first, static_cast<std::uint32_t>(rest)...};
        return OpCompositeInsert(result_type, object, composite,
                                 std::span<const std::uint32_t>{idx});
    }
    Id OpVectorShuffle(Id result_type, Id vector1, Id vector2,
                       std::span<const std::uint32_t> components);
    template <typename... Literals>
    Id OpVectorShuffle(Id result_type, Id vector1, Id vector2, std::uint32_t first,
                       Literals... rest) {
        const std::uint32_t c[] = {first, static_cast<std::uint32_t>(rest)...};
        return OpVectorShuffle(result_type, vector1, vector2, std::span<const std::uint32_t>{c});
    }
    Id OpAccessChain(Id result_type, Id base, std::span<const Id> indexes);
    template <typename... Ids>
    Id OpAccessChain(Id result_type, Id base, Id first, Ids... rest) {
        const Id idx[] = {first, rest...};
        return OpAccessChain(result_type, base, std::span<const Id>{idx});
    }
    Id OpLoad(Id result_type, Id pointer,
              std::optional<spv::MemoryAccessMask> access = std::nullopt,
              std::span<const std::uint32_t> access_literals = {});
    void OpStore(Id pointer, Id object, std::optional<spv::MemoryAccessMask> access = std::nullopt,
                 std::span<const std::uint32_t> access_literals = {});
    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, std::span<const Id> operands);
    template <typename... Ids>
    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, Id first, Ids... rest) {
        const Id ops[] = {first, rest...};
        return OpExtInst(result_type, set, instruction, std::span<const Id>{ops});
    }

    // Image instructions: optional image operands (a mask and its ids in the mask's bit order).
    Id OpImageSampleImplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                                std::span<const Id> operands = {});
    Id OpImageSampleExplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageSampleDrefImplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                    std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                                    std::span<const Id> operands = {});
    Id OpImageSampleDrefExplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageGather(Id result_type, Id sampled_image, Id coordinate, Id component,
                     std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                     std::span<const Id> operands = {});
    Id OpImageDrefGather(Id result_type, Id sampled_image, Id coordinate, Id dref,
                         std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                         std::span<const Id> operands = {});
    Id OpImageFetch(Id result_type, Id image, Id coordinate,
                    std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                    std::span<const Id> operands = {});
    Id OpImageRead(Id result_type, Id image, Id coordinate,
                   std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                   std::span<const Id> operands = {});
    void OpImageWrite(Id image, Id coordinate, Id texel,
                      std::optional<spv::ImageOperandsMask> mask = std::nullopt,
                      std::span<const Id> operands = {});

    // ---- instructions without a result ----

    void OpControlBarrier(Id execution_scope, Id memory_scope, Id semantics);
    void OpMemoryBarrier(Id memory_scope, Id semantics);
    void OpEmitVertex();
    void OpEndPrimitive();

private:
    using Words = std::vector<std::uint32_t>;
    struct WordsHash {
        std::size_t operator()(const Words& words) const noexcept;
    };

    Id NewId();
    void CheckId(Id id, const char* what) const;
    static void Append(Words& section, spv::Op op, std::span<const std::uint32_t> operands);
    /// A declaration deduplicated on its opcode and operands (the result id excluded).
    Id Declare(spv::Op op, std::span<const std::uint32_t> operands_after_result,
               std::optional<Id> result_type);
    /// A code instruction with a result type and a fresh result id.
    Id Code(spv::Op op, Id result_type, std::span<const std::uint32_t> operands);
    Id Code(spv::Op op, Id result_type, std::initializer_list<Id> operands);
    void CodeNoResult(spv::Op op, std::span<const std::uint32_t> operands);
    Id ImageOp(spv::Op op, Id result_type, std::initializer_list<Id> fixed,
               std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands);
    std::size_t CheckedPhi(std::size_t position) const;
    Id ConstantBits(Id type, std::uint64_t bits);

    std::uint32_t version_;
    std::uint32_t id_count_ = 0;

    std::vector<spv::Capability> capabilities_;
    std::vector<std::string> extensions_;
    std::vector<std::pair<std::string, Id>> imports_;
    Words memory_model_;
    Words entry_points_;
    Words execution_modes_;
    Words debug_strings_;
    Words debug_names_;
    Words annotations_;
    Words declarations_;
    Words code_;

    std::unordered_map<Words, Id, WordsHash> declared_;
    std::unordered_set<Words, WordsHash> decorations_;
    std::unordered_set<std::uint32_t> placed_labels_;
    std::unordered_map<std::uint32_t, std::uint32_t> scalar_widths_; // int/float type -> bits
    std::unordered_set<std::uint32_t> signed_ints_;                  // signed int types
    Words key_scratch_;
};

} // namespace Spirv
