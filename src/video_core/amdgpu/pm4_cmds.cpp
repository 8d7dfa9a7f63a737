/*
 * Turns type-3 opcodes into readable names and logs packets that claim more dwords than their
 * buffer holds. The names sit in a constant table that the lookup searches, and the fmt formatter
 * in the header calls that lookup whenever an opcode is printed. Neither function changes any
 * state of the parser.
 */
#include "video_core/amdgpu/pm4_cmds.h"

#include <array>
#include <utility>

#include "common/logging/log.h"

namespace AmdGpu {

namespace {

using Op = Pm4ItOpcode;

// The size is written by hand and must grow with each added entry, or the extra initializer fails
// to compile. A size that is too large does compile and leaves trailing pairs of opcode 0 with an
// empty name.
constexpr std::array<std::pair<Op, std::string_view>, 63> opcode_names{{
    {Op::Nop, "Nop"},
    {Op::SetBase, "SetBase"},
    {Op::ClearState, "ClearState"},
    {Op::IndexBufferSize, "IndexBufferSize"},
    {Op::DispatchDirect, "DispatchDirect"},
    {Op::DispatchIndirect, "DispatchIndirect"},
    {Op::AtomicGds, "AtomicGds"},
    {Op::Atomic, "Atomic"},
    {Op::OcclusionQuery, "OcclusionQuery"},
    {Op::SetPredication, "SetPredication"},
    {Op::RegRmw, "RegRmw"},
    {Op::CondExec, "CondExec"},
    {Op::PredExec, "PredExec"},
    {Op::DrawIndirect, "DrawIndirect"},
    {Op::DrawIndexIndirect, "DrawIndexIndirect"},
    {Op::IndexBase, "IndexBase"},
    {Op::DrawIndex2, "DrawIndex2"},
    {Op::ContextControl, "ContextControl"},
    {Op::IndexType, "IndexType"},
    {Op::DrawIndirectMulti, "DrawIndirectMulti"},
    {Op::DrawIndexAuto, "DrawIndexAuto"},
    {Op::NumInstances, "NumInstances"},
    {Op::DrawIndexMultiAuto, "DrawIndexMultiAuto"},
    {Op::IndirectBufferConst, "IndirectBufferConst"},
    {Op::StrmoutBufferUpdate, "StrmoutBufferUpdate"},
    {Op::DrawIndexOffset2, "DrawIndexOffset2"},
    {Op::WriteData, "WriteData"},
    {Op::DrawIndexIndirectMulti, "DrawIndexIndirectMulti"},
    {Op::MemSemaphore, "MemSemaphore"},
    {Op::WaitRegMem, "WaitRegMem"},
    {Op::IndirectBuffer, "IndirectBuffer"},
    {Op::CopyData, "CopyData"},
    {Op::CommandProcessorDma, "CommandProcessorDma"},
    {Op::PfpSyncMe, "PfpSyncMe"},
    {Op::SurfaceSync, "SurfaceSync"},
    {Op::CondWrite, "CondWrite"},
    {Op::EventWrite, "EventWrite"},
    {Op::EventWriteEop, "EventWriteEop"},
    {Op::EventWriteEos, "EventWriteEos"},
    {Op::ReleaseMem, "ReleaseMem"},
    {Op::PreambleCntl, "PreambleCntl"},
    {Op::DmaData, "DmaData"},
    {Op::ContextRegRmw, "ContextRegRmw"},
    {Op::AcquireMem, "AcquireMem"},
    {Op::Rewind, "Rewind"},
    {Op::LoadShReg, "LoadShReg"},
    {Op::LoadConfigReg, "LoadConfigReg"},
    {Op::LoadContextReg, "LoadContextReg"},
    {Op::SetConfigReg, "SetConfigReg"},
    {Op::SetContextReg, "SetContextReg"},
    {Op::SetContextRegIndirect, "SetContextRegIndirect"},
    {Op::SetShReg, "SetShReg"},
    {Op::SetShRegOffset, "SetShRegOffset"},
    {Op::SetQueueReg, "SetQueueReg"},
    {Op::SetUconfigReg, "SetUconfigReg"},
    {Op::WriteConstRam, "WriteConstRam"},
    {Op::DumpConstRam, "DumpConstRam"},
    {Op::IncrementCeCounter, "IncrementCeCounter"},
    {Op::IncrementDeCounter, "IncrementDeCounter"},
    {Op::WaitOnCeCounter, "WaitOnCeCounter"},
    {Op::WaitOnDeCounterDiff, "WaitOnDeCounterDiff"},
    {Op::GetLodStats, "GetLodStats"},
    {Op::DrawIndexIndirectCountMulti, "DrawIndexIndirectCountMulti"},
}};

} // namespace

// Scans the table from the front, so the first match wins. The returned view points at a string
// literal and stays valid for the whole run.
std::string_view Pm4OpcodeName(Pm4ItOpcode opcode) {
    for (const auto& [value, name] : opcode_names) {
        if (value == opcode) {
            return name;
        }
    }
    // The formatter tests for this empty view and prints the number instead: 0x14 has no entry, so
    // it appears as "0x14".
    return {};
}

// Only logs; stopping is left to the caller. For example, a count field of 5 means 7 dwords, so
// with 4 left PacketContext::Bound passes 7 and 4 here, then returns nullopt.
void ReportPacketOverrun(u64 packet_dwords, u64 remaining_dwords) {
    LOG_ERROR(Lib_GnmDriver,
              ": packet length exceeds remaining submission size. Packet dword count={}, "
              "remaining submission dwords={}",
              packet_dwords, remaining_dwords);
}

} // namespace AmdGpu
