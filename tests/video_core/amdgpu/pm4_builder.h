/*
 * Assembles a command stream by appending dwords to one growing vector, which the accessors expose
 * without copying it. The type-3 methods all end in the vector overload of Type3, which takes the
 * header's count from the body it is given, while Raw appends words as they are and so can also
 * write partial or malformed packets. Appending calls return the builder itself, so the order of a
 * call chain is the order of the packets in the stream.
 */
#pragma once

// Builds PM4 command streams for tests with the same header definition the parser decodes, so a
// test reads as the command stream it feeds.

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace TestSupport {

/// The low and high dwords of a host pointer, as packets carry guest addresses.
inline u32 Lo(const void* p) {
    // The cast keeps the low 32 bits: for 0x7F1234567890 this gives 0x34567890, and Hi gives
    // 0x7F12.
    return static_cast<u32>(reinterpret_cast<VAddr>(p));
}
inline u32 Hi(const void* p) {
    return static_cast<u32>(reinterpret_cast<VAddr>(p) >> 32);
}

// Owns the stream. Dwords and Data refer into the builder, so take a copy if the stream must
// outlive a temporary builder.
class Pm4Builder {
public:
    using Op = AmdGpu::Pm4ItOpcode;

    /// A type-3 packet with these body dwords.
    Pm4Builder& Type3(Op opcode, std::initializer_list<u32> body) {
        return Type3(opcode, std::vector<u32>(body));
    }
    Pm4Builder& Type3(Op opcode, const std::vector<u32>& body) {
        // The size passed on leaves out the header: SetContextReg(0x1F, {1, 2}) has a body of 3
        // dwords, the offset and two values, and adds 4 to the stream.
        dwords_.push_back(AmdGpu::MakeType3Header(opcode, static_cast<u32>(body.size())));
        dwords_.insert(dwords_.end(), body.begin(), body.end());
        return *this;
    }
    Pm4Builder& Raw(std::initializer_list<u32> words) {
        dwords_.insert(dwords_.end(), words.begin(), words.end());
        return *this;
    }
    Pm4Builder& Raw(const std::vector<u32>& words) {
        dwords_.insert(dwords_.end(), words.begin(), words.end());
        return *this;
    }
    Pm4Builder& Filler() { return Raw({AmdGpu::Pm4Type2Filler}); }

    // The offset is relative to the register space that the opcode selects. With no values the
    // body is the offset alone.
    Pm4Builder& SetReg(Op opcode, u32 offset, std::initializer_list<u32> values) {
        std::vector<u32> body{offset};
        body.insert(body.end(), values.begin(), values.end());
        return Type3(opcode, body);
    }
    Pm4Builder& SetContextReg(u32 offset, std::initializer_list<u32> values) {
        return SetReg(Op::SetContextReg, offset, values);
    }
    Pm4Builder& SetShReg(u32 offset, std::initializer_list<u32> values) {
        return SetReg(Op::SetShReg, offset, values);
    }
    Pm4Builder& SetConfigReg(u32 offset, std::initializer_list<u32> values) {
        return SetReg(Op::SetConfigReg, offset, values);
    }
    Pm4Builder& SetUconfigReg(u32 offset, std::initializer_list<u32> values) {
        return SetReg(Op::SetUconfigReg, offset, values);
    }
    Pm4Builder& ClearState() { return Type3(Op::ClearState, {0}); }

    Pm4Builder& DrawIndexAuto(u32 index_count, u32 initiator = 2) {
        return Type3(Op::DrawIndexAuto, {index_count, initiator});
    }
    Pm4Builder& DrawIndex2(u32 max_size, u32 base_lo, u32 base_hi, u32 count, u32 initiator = 0) {
        return Type3(Op::DrawIndex2, {max_size, base_lo, base_hi, count, initiator});
    }
    Pm4Builder& DrawIndexOffset2(u32 max_size, u32 offset, u32 count, u32 initiator = 0) {
        return Type3(Op::DrawIndexOffset2, {max_size, offset, count, initiator});
    }
    // The second body dword carries only bits 32 to 47 of the address; the mask keeps higher bits
    // out of the packet.
    Pm4Builder& IndirectBuffer(const void* buffer, u32 size_dwords) {
        const auto address = reinterpret_cast<VAddr>(buffer);
        return Type3(Op::IndirectBuffer, {static_cast<u32>(address),
                                          static_cast<u32>(address >> 32) & 0xFFFF, size_dwords});
    }
    Pm4Builder& CondExec(const void* flag, u32 exec_count) {
        const auto address = reinterpret_cast<VAddr>(flag);
        return Type3(Op::CondExec, {static_cast<u32>(address),
                                    static_cast<u32>(address >> 32) & 0xFFFF, exec_count});
    }
    /// A NOP of `body` dwords (at least 1) whose first body dword is `tag`.
    Pm4Builder& Nop(u32 tag, u32 body_dwords = 1) {
        std::vector<u32> body(body_dwords, 0);
        body[0] = tag;
        return Type3(Op::Nop, body);
    }
    /// A marker NOP: the tag, then the text with its terminating NUL padded to whole dwords.
    Pm4Builder& Marker(AmdGpu::Pm4NopTag tag, std::string_view text) {
        std::vector<u32> body{static_cast<u32>(tag)};
        // Adding 4 before dividing leaves room for the NUL: 3 characters take 1 word, while 4 take
        // 2, the second all zero.
        std::vector<u32> words((text.size() + 4) / 4, 0);
        std::memcpy(words.data(), text.data(), text.size());
        body.insert(body.end(), words.begin(), words.end());
        return Type3(Op::Nop, body);
    }

    std::vector<u32>& Dwords() { return dwords_; }
    const std::vector<u32>& Dwords() const { return dwords_; }
    u32 Size() const { return static_cast<u32>(dwords_.size()); }
    // Appending may reallocate the vector, so fetch this pointer, or Address, after the last
    // packet is added.
    const u32* Data() const { return dwords_.data(); }
    VAddr Address() const { return reinterpret_cast<VAddr>(dwords_.data()); }

private:
    std::vector<u32> dwords_;
};

} // namespace TestSupport
