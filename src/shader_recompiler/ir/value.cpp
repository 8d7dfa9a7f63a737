/*
 * Gives IR values an equality and a matching hash. Both switch on the type tag and look at the
 * same number of payload bits for each type they share, so equal values hash alike; a width
 * changed in one switch must change in the other.
 */
#include <cstring>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

namespace {
constexpr u64 Mix(u64 value, u64 seed) {
    // Unsigned arithmetic wraps. A zero payload still depends on the type: Mix(0, seed) is
    // 0x9e3779b9 + seed.
    return value ^ ((value << 12) + (value >> 4) + 0x9e3779b9 + seed);
}
} // namespace

u64 Value::Hash() const {
    const u64 tag = static_cast<u32>(type_);
    const u64 seed = tag ^ ((tag << 12) + (tag >> 4) + 0x9e3779b9);
    u64 value = 0;
    switch (type_) {
    case IR::Type::Void:
        return seed;
    case IR::Type::Opaque:
        // The address is returned unmixed, so this hash identifies the instruction object, not its
        // contents, and can differ between runs.
        return reinterpret_cast<u64>(inst_);
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        value = raw_ & 0xffffffffu;
        break;
    case IR::Type::U16:
    case IR::Type::F16:
        value = raw_ & 0xffffu;
        break;
    case IR::Type::U1:
    case IR::Type::U8:
        value = raw_ & 0xffu;
        break;
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        value = raw_;
        break;
    default:
        UNREACHABLE_MSG("Invalid type {}", type_);
    }
    return Mix(value, seed);
}

bool Value::operator==(const Value& other) const {
    if (type_ != other.type_) {
        return false;
    }
    switch (type_) {
    case IR::Type::Void:
        return true;
    case IR::Type::Opaque:
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        // Floats compare by bits, here and below: 0.0 and -0.0 differ, while a NaN equals another
        // with identical bits.
        return raw_ == other.raw_;
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        return static_cast<u32>(raw_) == static_cast<u32>(other.raw_);
    case IR::Type::U16:
    case IR::Type::F16:
        return static_cast<u16>(raw_) == static_cast<u16>(other.raw_);
    case IR::Type::U1:
    case IR::Type::U8:
        return static_cast<u8>(raw_) == static_cast<u8>(other.raw_);
    case IR::Type::StringLiteral:
        return std::strcmp(str_, other.str_) == 0;
    default:
        UNREACHABLE_MSG("Invalid type {}", type_);
    }
}

} // namespace Shader::IR
