#pragma once

// The GCN instruction decoder: turns the instruction at the cursor of a code slice into one
// DecodedInstruction. Game shader code is untrusted: an unknown encoding, an unsupported opcode, a
// malformed DPP control or an instruction that runs past the slice's end takes the assertion or
// unreachable stop with its message; the decoder never reads outside the slice.

#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

class InstructionDecoder {
public:
    /// Decodes the instruction at `code.current` and advances the cursor past it and its literal
    /// and extension words. Successive calls are independent. Must be called with a non-empty
    /// slice.
    DecodedInstruction decodeInstruction(CodeSlice& code);

private:
    u32 ReadWord(CodeSlice& code);
    void decodeScalar(u32 word);
    void decodeVector(u32 word);
    void decodeVop3(u64 q);
    void decodeVop3p(u64 q);
    void decodeMemory(u64 q);
    void updateInstructionMeta();
    void decodeSubDwordAddressing(u32 word);
    void decodeDataParallelPrimitive(u32 word);

    DecodedInstruction inst_{};
    u32 first_word_ = 0;
};

} // namespace Shader::Gcn
