#pragma once

// The graphics driver's records in the HLE symbol table: the 238 functions of libSceGnmDriver and
// the 16 of six further driver libraries, all under module "libSceGnmDriver", in one fixed order.
// A function listed under two libraries has one body, bound under both.

#include <cstddef>
#include <span>
#include <string>

namespace Libraries::GnmDriver {

struct DriverRecord {
    const char* nid; ///< null: the NID the name gives
    const char* name;
    const char* library;
};

inline constexpr std::size_t DriverRecordCount = 254;

/// Every record in registration order.
std::span<const DriverRecord> DriverRecords();

/// The record's NID: the one it holds, the value of a "Func_" name, or the hash of the name.
std::string DriverRecordNid(const DriverRecord& record);

/// The host function the record binds.
void* DriverRecordFunction(const DriverRecord& record);

/// Appends the 254 records to the HLE symbol table. Main thread, once, before the game's imports
/// are bound.
void RegisterGnmDriverFunctions();

} // namespace Libraries::GnmDriver
