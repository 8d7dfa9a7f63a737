#pragma once

#include <span>

#include "common/types.h"

namespace Common {

/// Fills `memory` with zero bytes. With `may_return_pages` the caller knows that no device reads
/// the memory's pages behind the mapping (a software driver's memory): pages of shared memory that
/// lie wholly inside the span are then handed back to the kernel, which reads them as zero without
/// a store being made. Otherwise, and where the kernel refuses (private memory), the pages are made
/// present in one call and written: faulting them in one store at a time costs more than the
/// stores.
void ZeroFill(std::span<u8> memory, bool may_return_pages);

} // namespace Common
