/*
 * Builds a SPIR-V module in memory as separate word lists, one per layout section, which Assemble
 * joins behind the header. Types and constants go through Declare, which returns the earlier id
 * when the same declaration is requested again, while function bodies are appended to the code
 * section in call order. One counter supplies the ids, bounds the checks on arguments and gives
 * the header its id bound. Callers must emit functions, labels and instructions in a valid order,
 * because the checks cover ids, lengths and double placement rather than the structure of the
 * program. Misuse ends the process. Phi operands can be rewritten in place later.
 */
#include "adapters/spirv/module.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <iterator>
#include <string>

#include "common/assert.h"

namespace Spirv {

namespace {

// The first word of every module; a reader also learns the byte order of the stream from how it
// reads this value.
constexpr std::uint32_t MagicNumber = 0x07230203;

std::uint32_t Raw(Id id) {
    return id.value;
}

/// A literal string: UTF-8 bytes, a terminating NUL, padded with zeros to whole words.
void AppendString(std::vector<std::uint32_t>& words, std::string_view text) {
    // The extra word guarantees room for the NUL even when the text fills its words exactly: "abc"
    // takes one word, "main" takes two, the second being all zero.
    const std::size_t count = text.size() / 4 + 1;
    const std::size_t first = words.size();
    words.resize(first + count, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The first byte goes into the lowest bits, so "abc" becomes 0x00636261. Going through
        // unsigned char keeps a byte of 0x80 or more from being sign-extended over the other bytes
        // of its word.
        words[first + i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]))
                                << (8 * (i % 4));
    }
}

// Being noreturn, this lets the checks below simply fall through to the valid case without an
// error value to return.
[[noreturn]] void Misuse(const std::string& what) {
    ASSERT_MSG(false, "SPIR-V builder: {}", what);
    std::abort(); // not reached: the assertion stop ends the process
}

} // namespace

std::size_t Module::WordsHash::operator()(const Words& words) const noexcept {
    // FNV-1a over the words.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Mixes in whole words instead of single bytes, which is enough for a table key. A collision
    // costs only time, since an unordered container still compares the keys themselves.
    for (const std::uint32_t word : words) {
        hash = (hash ^ word) * 0x100000001b3ull;
    }
    return static_cast<std::size_t>(hash);
}

// The version is written unchanged into the header, so it must already be encoded as SPIR-V does
// it: 1.3 is 0x00010300.
Module::Module(std::uint32_t version) : version_{version} {
}

Module::~Module() = default;

// Incrementing first makes id_count_ the highest id handed out so far, which CheckId and the id
// bound in Assemble both rely on.
Id Module::NewId() {
    return Id{++id_count_};
}

// Reserves an id before anything defines it, for forward references. Such an id can be a branch
// target and later be placed with AddLabel, or be called and later be passed to OpFunction.
Id Module::AllocateId() {
    return NewId();
}

void Module::CheckId(Id id, const char* what) const {
    // A pure range test: with 12 ids allocated, 1 to 12 pass and 0 or 13 stop. It says nothing
    // about what the id names or whether it has been defined yet, which is what allows forward
    // references.
    if (id.value == 0 || id.value > id_count_) {
        Misuse(std::string{what} + " is not an id of this module: " + std::to_string(id.value));
    }
}

// Adds one instruction to a section. The header holds the word count, itself included, above the
// opcode: OpMemoryModel (14) with two operands starts with 0x0003000E. The operands must not point
// into the same section, because the first push_back may move its storage.
void Module::Append(Words& section, spv::Op op, std::span<const std::uint32_t> operands) {
    const std::size_t count = operands.size() + 1;
    // The count has 16 bits in the header; a larger one would lose its top bits in the shift, and
    // readers would lose their place in the stream.
    if (count > 0xFFFF) {
        Misuse("instruction longer than 65535 words");
    }
    section.push_back(static_cast<std::uint32_t>(count) << 16 | static_cast<std::uint32_t>(op));
    section.insert(section.end(), operands.begin(), operands.end());
}

// Copies the sections and leaves the module unchanged, so it can be called again after more has
// been added.
std::vector<std::uint32_t> Module::Assemble() const {
    Words out;
    // Only an estimate: extensions and imports have to fit into the 64 spare words. Exceeding it
    // costs a reallocation, not correctness.
    out.reserve(5 + capabilities_.size() * 2 + memory_model_.size() + entry_points_.size() +
                execution_modes_.size() + debug_strings_.size() + debug_names_.size() +
                annotations_.size() + declarations_.size() + code_.size() + 64);
    // The header is magic number, version, generator, id bound and a reserved zero. The bound must
    // be greater than every id in use, hence the plus one: if the highest id is 41, the bound is
    // 42.
    out.insert(out.end(), {MagicNumber, version_, 0u, id_count_ + 1, 0u});
    for (const spv::Capability capability : capabilities_) {
        const std::uint32_t word = static_cast<std::uint32_t>(capability);
        Append(out, spv::Op::OpCapability, std::span{&word, 1});
    }
    for (const std::string& extension : extensions_) {
        Words operands;
        AppendString(operands, extension);
        Append(out, spv::Op::OpExtension, operands);
    }
    for (const auto& [name, id] : imports_) {
        Words operands{Raw(id)};
        AppendString(operands, name);
        Append(out, spv::Op::OpExtInstImport, operands);
    }
    // The order is fixed by the SPIR-V module layout. Keeping the sections apart until now is what
    // lets callers add names, decorations or types while a function body is being written.
    for (const Words* section : {&memory_model_, &entry_points_, &execution_modes_, &debug_strings_,
                                 &debug_names_, &annotations_, &declarations_, &code_}) {
        out.insert(out.end(), section->begin(), section->end());
    }
    return out;
}

// ---- module-level declarations ----

void Module::AddCapability(spv::Capability capability) {
    // Repeats are dropped, so code may ask for a capability wherever it needs one. The output
    // keeps the order of first requests.
    if (!HasCapability(capability)) {
        capabilities_.push_back(capability);
    }
}

void Module::AddExtension(std::string_view name) {
    if (!HasExtension(name)) {
        extensions_.emplace_back(name);
    }
}

bool Module::HasCapability(spv::Capability capability) const {
    return std::find(capabilities_.begin(), capabilities_.end(), capability) != capabilities_.end();
}

bool Module::HasExtension(std::string_view name) const {
    return std::find(extensions_.begin(), extensions_.end(), name) != extensions_.end();
}

// Returns the same id for a repeated set name, so each set is imported once. The result is what
// OpExtInst expects as its set.
Id Module::GetExtInstImport(std::string_view name) {
    for (const auto& [existing, id] : imports_) {
        if (existing == name) {
            return id;
        }
    }
    const Id id = NewId();
    imports_.emplace_back(std::string{name}, id);
    return id;
}

void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    // A module may have only one memory model, so a later call replaces the earlier one instead of
    // adding a second instruction.
    memory_model_.clear();
    const std::uint32_t operands[] = {static_cast<std::uint32_t>(addressing),
                                      static_cast<std::uint32_t>(memory)};
    Append(memory_model_, spv::Op::OpMemoryModel, operands);
}

// The name is padded to whole words, so the interface ids after it begin on a word boundary. With
// the name "main" and three interfaces the instruction has 3 + 2 + 3 = 8 words. The function may
// be an id that is only reserved so far.
void Module::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                           std::span<const Id> interfaces) {
    CheckId(function, "entry point function");
    Words operands{static_cast<std::uint32_t>(model), Raw(function)};
    AppendString(operands, name);
    for (const Id id : interfaces) {
        CheckId(id, "entry point interface");
        operands.push_back(Raw(id));
    }
    Append(entry_points_, spv::Op::OpEntryPoint, operands);
}

// The extra operands are literals and not ids. A LocalSize of 8, 8, 1 adds three words after the
// mode, six in all.
void Module::AddExecutionMode(Id function, spv::ExecutionMode mode,
                              std::span<const std::uint32_t> literals) {
    CheckId(function, "execution mode function");
    Words operands{Raw(function), static_cast<std::uint32_t>(mode)};
    operands.insert(operands.end(), literals.begin(), literals.end());
    Append(execution_modes_, spv::Op::OpExecutionMode, operands);
}

// ---- debug ----

Id Module::Name(Id target, std::string_view name) {
    CheckId(target, "name target");
    Words operands{Raw(target)};
    AppendString(operands, name);
    Append(debug_names_, spv::Op::OpName, operands);
    // Handing the target back lets a call wrap the expression that creates the id.
    return target;
}

void Module::MemberName(Id struct_type, std::uint32_t member, std::string_view name) {
    CheckId(struct_type, "member name target");
    Words operands{Raw(struct_type), member};
    AppendString(operands, name);
    Append(debug_names_, spv::Op::OpMemberName, operands);
}

// The new id is the first operand, since OpString has a result but no result type. Each call adds
// another string, even for a text already present.
Id Module::String(std::string_view text) {
    const Id id = NewId();
    Words operands{Raw(id)};
    AppendString(operands, text);
    Append(debug_strings_, spv::Op::OpString, operands);
    return id;
}

// ---- decorations ----

Id Module::Decorate(Id target, spv::Decoration decoration,
                    std::span<const std::uint32_t> literals) {
    CheckId(target, "decoration target");
    // The key starts with the opcode because member decorations share the same set. Without it, a
    // decoration with literals could have the same words as a member decoration and be dropped.
    Words key{static_cast<std::uint32_t>(spv::Op::OpDecorate), Raw(target),
              static_cast<std::uint32_t>(decoration)};
    key.insert(key.end(), literals.begin(), literals.end());
    // Only the first request is written. Declare hands one type id to several callers, each of
    // which may apply the same decoration, and duplicates are not allowed. A different literal
    // makes a different key, so conflicting values would both be written.
    if (decorations_.insert(key).second) {
        // Skips the opcode at the front of the key, since Append writes its own header.
        Append(annotations_, spv::Op::OpDecorate, std::span{key}.subspan(1));
    }
    return target;
}

Id Module::Decorate(Id target, spv::Decoration decoration, std::uint32_t literal) {
    // The span refers to the by-value parameter, which lives until the inner call has copied it.
    return Decorate(target, decoration, std::span{&literal, 1});
}

Id Module::Decorate(Id target, spv::Decoration decoration, spv::BuiltIn builtin) {
    return Decorate(target, decoration, static_cast<std::uint32_t>(builtin));
}

void Module::MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                            std::span<const std::uint32_t> literals) {
    CheckId(struct_type, "member decoration target");
    // The member index is part of the key, so the same decoration on two members of a struct gives
    // two entries.
    Words key{static_cast<std::uint32_t>(spv::Op::OpMemberDecorate), Raw(struct_type), member,
              static_cast<std::uint32_t>(decoration)};
    key.insert(key.end(), literals.begin(), literals.end());
    if (decorations_.insert(key).second) {
        Append(annotations_, spv::Op::OpMemberDecorate, std::span{key}.subspan(1));
    }
}

void Module::MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                            std::uint32_t literal) {
    MemberDecorate(struct_type, member, decoration, std::span{&literal, 1});
}

void Module::MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                            spv::BuiltIn builtin) {
    MemberDecorate(struct_type, member, decoration, static_cast<std::uint32_t>(builtin));
}

// ---- declarations ----

Id Module::Declare(spv::Op op, std::span<const std::uint32_t> operands_after_result,
                   std::optional<Id> result_type) {
    // The key is built in a reused buffer: a repeated declaration allocates nothing.
    Words& key = key_scratch_;
    // The key is opcode, result type if there is one, then the operands. The type has to be in it:
    // the integer 0 and the float 0.0 have the same bits but need separate constants.
    key.assign(1, static_cast<std::uint32_t>(op));
    if (result_type) {
        // Only the result type is checked here. The operands may mix ids and literals, so each
        // caller checks its own ids beforehand.
        CheckId(*result_type, "declaration type");
        key.push_back(Raw(*result_type));
    }
    key.insert(key.end(), operands_after_result.begin(), operands_after_result.end());
    // On a hit nothing is written. On a miss the declaration goes to the end, after the types and
    // constants it was built from, which keeps definitions ahead of their uses.
    if (const auto it = declared_.find(key); it != declared_.end()) {
        return it->second;
    }
    const Id id = NewId();
    // Counts the header and the result id, plus the type when present. A 32-bit constant has 3 + 1
    // = 4 words, so its header is 0x0004002B.
    const std::size_t count = operands_after_result.size() + (result_type ? 3 : 2);
    declarations_.push_back(static_cast<std::uint32_t>(count) << 16 |
                            static_cast<std::uint32_t>(op));
    if (result_type) {
        declarations_.push_back(Raw(*result_type));
    }
    // The result id stands between the type and the operands, while the key leaves it out. That is
    // why the instruction is written piece by piece rather than passed to Append.
    declarations_.push_back(Raw(id));
    declarations_.insert(declarations_.end(), operands_after_result.begin(),
                         operands_after_result.end());
    // Stores a copy of the key, so the scratch buffer keeps its capacity for the next declaration.
    declared_.emplace(key, id);
    return id;
}

Id Module::TypeVoid() {
    return Declare(spv::Op::OpTypeVoid, {}, std::nullopt);
}

Id Module::TypeBool() {
    return Declare(spv::Op::OpTypeBool, {}, std::nullopt);
}

Id Module::TypeInt(std::uint32_t width, bool is_signed) {
    // Signedness is part of the declaration, so signed and unsigned integers of one width have
    // different ids.
    const std::uint32_t operands[] = {width, is_signed ? 1u : 0u};
    const Id id = Declare(spv::Op::OpTypeInt, operands, std::nullopt);
    // ConstantBits later looks up the width and signedness by type id. Repeating this for a known
    // type just stores the same facts again.
    scalar_widths_[Raw(id)] = width;
    if (is_signed) {
        signed_ints_.insert(Raw(id));
    }
    return id;
}

Id Module::TypeFloat(std::uint32_t width) {
    const Id id = Declare(spv::Op::OpTypeFloat, std::span{&width, 1}, std::nullopt);
    scalar_widths_[Raw(id)] = width;
    return id;
}

Id Module::TypeVector(Id component, std::uint32_t count) {
    CheckId(component, "vector component type");
    // The component count is a literal word, unlike the length of an array, which is an id.
    const std::uint32_t operands[] = {Raw(component), count};
    return Declare(spv::Op::OpTypeVector, operands, std::nullopt);
}

// The length must be the id of a constant. Equal element and length give the same type id, so an
// ArrayStride decoration applies to every user of that array type.
Id Module::TypeArray(Id element, Id length) {
    CheckId(element, "array element type");
    CheckId(length, "array length");
    const std::uint32_t operands[] = {Raw(element), Raw(length)};
    return Declare(spv::Op::OpTypeArray, operands, std::nullopt);
}

Id Module::TypeRuntimeArray(Id element) {
    CheckId(element, "runtime array element type");
    const std::uint32_t operand = Raw(element);
    return Declare(spv::Op::OpTypeRuntimeArray, std::span{&operand, 1}, std::nullopt);
}

// Structs with the same member types in the same order share one id. Names, offsets and block
// decorations put on it therefore apply wherever that struct is used.
Id Module::TypeStruct(std::span<const Id> members) {
    Words operands;
    for (const Id member : members) {
        CheckId(member, "struct member type");
        operands.push_back(Raw(member));
    }
    return Declare(spv::Op::OpTypeStruct, operands, std::nullopt);
}

// The storage class belongs to the key, so the same pointee in two storage classes yields two
// pointer types.
Id Module::TypePointer(spv::StorageClass storage, Id pointee) {
    CheckId(pointee, "pointee type");
    const std::uint32_t operands[] = {static_cast<std::uint32_t>(storage), Raw(pointee)};
    return Declare(spv::Op::OpTypePointer, operands, std::nullopt);
}

Id Module::TypeFunction(Id return_type, std::span<const Id> parameters) {
    CheckId(return_type, "function return type");
    Words operands{Raw(return_type)};
    for (const Id parameter : parameters) {
        CheckId(parameter, "function parameter type");
        operands.push_back(Raw(parameter));
    }
    return Declare(spv::Op::OpTypeFunction, operands, std::nullopt);
}

// Depth and sampled stay integers because each has three states in SPIR-V, 0 to 2, while arrayed
// and ms are plain flags. Every argument is part of the key, so a change in format alone gives
// another type.
Id Module::TypeImage(Id sampled_type, spv::Dim dim, std::uint32_t depth, bool arrayed, bool ms,
                     std::uint32_t sampled, spv::ImageFormat format) {
    CheckId(sampled_type, "image sampled type");
    const std::uint32_t operands[] = {Raw(sampled_type),
                                      static_cast<std::uint32_t>(dim),
                                      depth,
                                      arrayed ? 1u : 0u,
                                      ms ? 1u : 0u,
                                      sampled,
                                      static_cast<std::uint32_t>(format)};
    return Declare(spv::Op::OpTypeImage, operands, std::nullopt);
}

Id Module::TypeSampler() {
    return Declare(spv::Op::OpTypeSampler, {}, std::nullopt);
}

Id Module::TypeSampledImage(Id image_type) {
    CheckId(image_type, "sampled image's image type");
    const std::uint32_t operand = Raw(image_type);
    return Declare(spv::Op::OpTypeSampledImage, std::span{&operand, 1}, std::nullopt);
}

// ---- constants ----

Id Module::ConstantBits(Id type, std::uint64_t bits) {
    // The width is known only for types made by TypeInt and TypeFloat. Bool, vector and other
    // types stop here; booleans have their own methods below.
    const auto width = scalar_widths_.find(Raw(type));
    if (width == scalar_widths_.end()) {
        Misuse("OpConstant of a type that is not a scalar int or float: " +
               std::to_string(type.value));
    }
    // Wide values are stored with the low word first: the double 1.0, 0x3FF0000000000000, becomes
    // 0x00000000 and then 0x3FF00000.
    if (width->second > 32) {
        const std::uint32_t operands[] = {static_cast<std::uint32_t>(bits),
                                          static_cast<std::uint32_t>(bits >> 32)};
        return Declare(spv::Op::OpConstant, operands, type);
    }
    // Narrow types keep their value in the low bits; the high bits must be zero, except for
    // signed integers, whose value is sign-extended into them.
    const std::uint32_t mask = width->second >= 32 ? 0xFFFFFFFFu : (1u << width->second) - 1u;
    // Clearing the unused bits also unifies the keys: for an unsigned 16-bit type, 0x10005 and 5
    // both become 5 and share one constant.
    std::uint32_t operand = static_cast<std::uint32_t>(bits) & mask;
    // Tests the sign bit of the narrow value. For a signed 16-bit type, -2 is masked to 0xFFFE,
    // bit 15 is set, and the operand becomes 0xFFFFFFFE; the unsigned type keeps 0x0000FFFE.
    if (width->second < 32 && signed_ints_.contains(Raw(type)) &&
        (operand >> (width->second - 1)) & 1u) {
        operand |= ~mask;
    }
    return Declare(spv::Op::OpConstant, std::span{&operand, 1}, type);
}

Id Module::Constant(Id type, std::uint32_t value) {
    // The value is widened with zeros. For a 64-bit signed type, 0xFFFFFFFF thus means 4294967295
    // and not -1; a negative value needs the 64-bit overload.
    return ConstantBits(type, value);
}

Id Module::Constant(Id type, std::uint64_t value) {
    return ConstantBits(type, value);
}

Id Module::Constant(Id type, float value) {
    // Passes on the bit pattern, not a converted number: 1.0f arrives as 0x3F800000. The type
    // should therefore be the 32-bit float.
    return ConstantBits(type, std::bit_cast<std::uint32_t>(value));
}

Id Module::Constant(Id type, double value) {
    const auto width = scalar_widths_.find(Raw(type));
    // For a 32-bit type the value is first rounded to float, because the low half of a double's
    // pattern would be meaningless there. A type without a known width falls through, and
    // ConstantBits reports it.
    if (width != scalar_widths_.end() && width->second == 32) {
        return Constant(type, static_cast<float>(value));
    }
    return ConstantBits(type, std::bit_cast<std::uint64_t>(value));
}

// Booleans have no bit width in SPIR-V, so true and false are separate opcodes and not values of
// OpConstant.
Id Module::ConstantTrue(Id bool_type) {
    return Declare(spv::Op::OpConstantTrue, {}, bool_type);
}

Id Module::ConstantFalse(Id bool_type) {
    return Declare(spv::Op::OpConstantFalse, {}, bool_type);
}

// The constituents are ids of constants, in member or component order. Equal lists of the same
// type share one declaration.
Id Module::ConstantComposite(Id type, std::span<const Id> constituents) {
    Words operands;
    for (const Id part : constituents) {
        CheckId(part, "composite constituent");
        operands.push_back(Raw(part));
    }
    return Declare(spv::Op::OpConstantComposite, operands, type);
}

Id Module::ConstantNull(Id type) {
    return Declare(spv::Op::OpConstantNull, {}, type);
}

// Placed among the declarations and not in a function body, so a single undefined value per type
// can be used from any block.
Id Module::OpUndef(Id type) {
    return Declare(spv::Op::OpUndef, {}, type);
}

// ---- variables ----

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage, Id initializer) {
    CheckId(pointer_type, "variable pointer type");
    // Takes a fresh id and bypasses Declare on purpose: two variables with equal operands are
    // still two variables and must not be merged.
    const Id id = NewId();
    // The storage class is stated here as well as in the pointer type, and SPIR-V requires the two
    // to agree.
    Words operands{Raw(pointer_type), Raw(id), static_cast<std::uint32_t>(storage)};
    if (initializer) {
        CheckId(initializer, "variable initializer");
        operands.push_back(Raw(initializer));
    }
    Append(declarations_, spv::Op::OpVariable, operands);
    return id;
}

// Writes into the code section at the current end. SPIR-V wants function variables at the start of
// the first block, so call this right after that block's label and before its other instructions.
Id Module::AddLocalVariable(Id pointer_type, Id initializer) {
    CheckId(pointer_type, "variable pointer type");
    const Id id = NewId();
    Words operands{Raw(pointer_type), Raw(id),
                   static_cast<std::uint32_t>(spv::StorageClass::Function)};
    if (initializer) {
        CheckId(initializer, "variable initializer");
        operands.push_back(Raw(initializer));
    }
    Append(code_, spv::Op::OpVariable, operands);
    return id;
}

// ---- code ----

Id Module::Code(spv::Op op, Id result_type, std::span<const std::uint32_t> operands) {
    // The operands are taken as raw words, since they may contain literals. Callers check the ids
    // among them first.
    CheckId(result_type, "result type");
    const Id id = NewId();
    // Header, result type and result id make up the three extra words. An OpFAdd with two operands
    // has five, giving the header 0x00050081.
    const std::size_t count = operands.size() + 3;
    if (count > 0xFFFF) {
        Misuse("instruction longer than 65535 words");
    }
    code_.push_back(static_cast<std::uint32_t>(count) << 16 | static_cast<std::uint32_t>(op));
    code_.push_back(Raw(result_type));
    code_.push_back(Raw(id));
    code_.insert(code_.end(), operands.begin(), operands.end());
    return id;
}

Id Module::Code(spv::Op op, Id result_type, std::initializer_list<Id> operands) {
    // A few ids: no allocation for the operand list.
    std::uint32_t words[8];
    // Guards the fixed buffer. Instructions with an open number of operands use the span overload
    // instead.
    if (operands.size() > std::size(words)) {
        Misuse("too many operands for a fixed-form instruction");
    }
    std::size_t count = 0;
    for (const Id operand : operands) {
        CheckId(operand, "operand");
        words[count++] = Raw(operand);
    }
    // Naming the span type selects the other overload, and passing count keeps the unused tail of
    // the buffer out of the instruction.
    return Code(op, result_type, std::span<const std::uint32_t>{words, count});
}

void Module::CodeNoResult(spv::Op op, std::span<const std::uint32_t> operands) {
    Append(code_, op, operands);
}

// Starts a function, either under a new id or under one reserved earlier with AllocateId, so that
// calls and entry points can refer to it before its body is written.
Id Module::OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type,
                      Id reserved) {
    CheckId(result_type, "function result type");
    CheckId(function_type, "function type");
    Id id = reserved;
    if (id) {
        CheckId(id, "reserved function id");
        // Reserved function ids share this set with labels, so one reserved id can't define both a
        // function and a block, or the same function twice.
        if (!placed_labels_.insert(Raw(id)).second) {
            Misuse("id placed twice: " + std::to_string(id.value));
        }
    } else {
        id = NewId();
    }
    const std::uint32_t operands[] = {Raw(result_type), Raw(id),
                                      static_cast<std::uint32_t>(control), Raw(function_type)};
    // The result id is written by hand because it may be the reserved one, whereas Code would
    // always allocate another.
    CodeNoResult(spv::Op::OpFunction, operands);
    return id;
}

Id Module::OpFunctionParameter(Id type) {
    // The explicit empty span is needed because a bare pair of braces would not clearly choose
    // between the two overloads of Code. Parameters must follow OpFunction directly, one for each
    // in the function type.
    return Code(spv::Op::OpFunctionParameter, type, std::span<const std::uint32_t>{});
}

void Module::OpFunctionEnd() {
    CodeNoResult(spv::Op::OpFunctionEnd, {});
}

// The function only has to have an allocated id, so a call may come before the definition.
Id Module::OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments) {
    CheckId(function, "called function");
    Words operands{Raw(function)};
    for (const Id argument : arguments) {
        CheckId(argument, "call argument");
        operands.push_back(Raw(argument));
    }
    return Code(spv::Op::OpFunctionCall, result_type, operands);
}

Id Module::OpLabel() {
    return AddLabel(NewId());
}

// Starts a block under an id reserved earlier, which lets branches and merges name the block
// before it is written.
Id Module::AddLabel(Id label) {
    CheckId(label, "label");
    // An id may be defined only once, so placing the same label a second time stops here instead
    // of producing an invalid module.
    if (!placed_labels_.insert(Raw(label)).second) {
        Misuse("id placed twice: " + std::to_string(label.value));
    }
    const std::uint32_t operand = Raw(label);
    CodeNoResult(spv::Op::OpLabel, std::span{&operand, 1});
    return label;
}

void Module::OpBranch(Id target) {
    CheckId(target, "branch target");
    const std::uint32_t operand = Raw(target);
    CodeNoResult(spv::Op::OpBranch, std::span{&operand, 1});
}

void Module::OpBranchConditional(Id condition, Id true_label, Id false_label) {
    CheckId(condition, "branch condition");
    CheckId(true_label, "branch true target");
    CheckId(false_label, "branch false target");
    const std::uint32_t operands[] = {Raw(condition), Raw(true_label), Raw(false_label)};
    CodeNoResult(spv::Op::OpBranchConditional, operands);
}

// Must be emitted directly before the branch that ends the block. The merge label may still be
// unplaced.
void Module::OpSelectionMerge(Id merge, spv::SelectionControlMask control) {
    CheckId(merge, "merge block");
    const std::uint32_t operands[] = {Raw(merge), static_cast<std::uint32_t>(control)};
    CodeNoResult(spv::Op::OpSelectionMerge, operands);
}

// Belongs in the loop header, again directly before its closing branch. The continue target is the
// block that leads back to the header.
void Module::OpLoopMerge(Id merge, Id continue_target, spv::LoopControlMask control) {
    CheckId(merge, "merge block");
    CheckId(continue_target, "continue target");
    const std::uint32_t operands[] = {Raw(merge), Raw(continue_target),
                                      static_cast<std::uint32_t>(control)};
    CodeNoResult(spv::Op::OpLoopMerge, operands);
}

void Module::OpReturn() {
    CodeNoResult(spv::Op::OpReturn, {});
}

void Module::OpReturnValue(Id value) {
    CheckId(value, "return value");
    const std::uint32_t operand = Raw(value);
    CodeNoResult(spv::Op::OpReturnValue, std::span{&operand, 1});
}

void Module::OpUnreachable() {
    CodeNoResult(spv::Op::OpUnreachable, {});
}

// Does not end the block, unlike a return: execution goes on as a helper invocation, so the block
// still needs its own final branch or return.
void Module::OpDemoteToHelperInvocation() {
    CodeNoResult(spv::Op::OpDemoteToHelperInvocation, {});
}

// ---- phis ----

Id Module::OpPhi(Id result_type, std::span<const Id> value_label_pairs) {
    if (value_label_pairs.size() % 2 != 0) {
        Misuse("OpPhi needs (value, label) pairs");
    }
    Words operands;
    operands.reserve(value_label_pairs.size());
    for (const Id id : value_label_pairs) {
        operands.push_back(Raw(id)); // values may be 0 placeholders; labels may be unplaced
    }
    // The number of pairs is settled here, since PatchPhiOperand can replace words but not add
    // any. Emit a placeholder pair for every predecessor that is not known yet.
    return Code(spv::Op::OpPhi, result_type, operands);
}

// Position is the index of the phi's header word in the code section. It stays valid while code is
// being added, because the section only grows at its end. Returns the number of pairs.
std::size_t Module::CheckedPhi(std::size_t position) const {
    if (position >= code_.size() ||
        (code_[position] & 0xFFFF) != static_cast<std::uint32_t>(spv::Op::OpPhi)) {
        Misuse("no OpPhi at code position " + std::to_string(position));
    }
    const std::size_t words = code_[position] >> 16;
    // Fewer than three words would make the subtraction below wrap around to a huge count, and a
    // length past the end would let the accessors read outside the section.
    if (words < 3 || position + words > code_.size()) {
        Misuse("malformed OpPhi at code position " + std::to_string(position));
    }
    // Takes off header, type and result id: a phi of seven words has (7 - 3) / 2 = 2 pairs.
    return (words - 3) / 2;
}

std::size_t Module::PhiOperandCount(std::size_t position) const {
    return CheckedPhi(position);
}

Id Module::PhiOperandValue(std::size_t position, std::size_t index) const {
    if (index >= CheckedPhi(position)) {
        Misuse("phi operand index out of range");
    }
    // Pairs start at the fourth word, with the value first. For index 1 the value is at position +
    // 5 and its label at position + 6.
    return Id{code_[position + 3 + 2 * index]};
}

Id Module::PhiOperandLabel(std::size_t position, std::size_t index) const {
    if (index >= CheckedPhi(position)) {
        Misuse("phi operand index out of range");
    }
    return Id{code_[position + 4 + 2 * index]};
}

void Module::PatchPhiOperand(std::size_t position, std::size_t index, Id value, Id label) {
    if (index >= CheckedPhi(position)) {
        Misuse("phi operand index out of range");
    }
    // Zero is accepted: a caller patching from incomplete tables writes what it has, and the
    // validator names the hole.
    if (value.value > id_count_ || label.value > id_count_) {
        Misuse("phi operand is not an id of this module");
    }
    // Overwrites the pair in place, so the length of the phi and the positions of all other
    // instructions stay the same.
    code_[position + 3 + 2 * index] = Raw(value);
    code_[position + 4 + 2 * index] = Raw(label);
}

} // namespace Spirv
