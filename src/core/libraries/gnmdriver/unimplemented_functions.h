#pragma once

// The graphics-driver functions that the system does not implement (debugger, performance
// counters, resource registration, validation, capture, SDMA and the like): a game may import
// them without needing them to render. Each is bound all the same, so that imports resolve, and
// only writes its log line and returns a fixed value. One table holds them all.

#include <span>
#include <string>

#include "common/types.h"

namespace Libraries::GnmDriver {

enum class UnimplementedKind : u8 {
    Stubbed,     // "(STUBBED) called" at Error, so the default threshold shows it
    Quiet,       // "called" at Trace
    FlushGarlic, // "(STUBBED) called" at Trace
    PassMask,    // "called, logical_cu_mask: {}" at Info; returns its second argument
};

struct UnimplementedFunction {
    const char* name;           // the console's name, or "Func_" and the NID's value
    const char* nid;            // null when the console's hash of the name gives it
    const char* library;        // where it is bound
    const char* second_library; // null, or a second library it is bound in as well
    UnimplementedKind kind;
    bool has_result; // false: a void function
    u32 result;      // the fixed result (PassMask: none; it returns its argument)
    /// The host function, with the console's calling convention: `u32 (u64, u32)` when it has a
    /// result, `void (u64, u32)` otherwise; both ignore their arguments (PassMask returns the
    /// second).
    void* function;
};

inline constexpr std::size_t UnimplementedFunctionCount = 185;

/// Every unimplemented function, in a fixed order; built on first call, then read-only.
std::span<const UnimplementedFunction> UnimplementedFunctions();

/// The function's NID: the one the table holds, or the hash of its name.
std::string UnimplementedFunctionNid(const UnimplementedFunction& function);

} // namespace Libraries::GnmDriver
