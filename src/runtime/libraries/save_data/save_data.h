#pragma once

// Save data: each save is a host directory (its dir name) below the save root of a user and a
// title, mounted at "/savedata0" to "/savedata15" through the file system's mount table, with
// its parameter record ("param.bin", the console's 1328-byte layout) and icon in a system
// directory beside it; and the one save-data memory file a game may use instead. The save mutex
// is taken before the file system's mutex, never after it. Any thread.

#include <string>

#include "common/types.h"

namespace Libraries::SaveData {

constexpr s32 kErrorParameter = static_cast<s32>(0x809F0000);
constexpr s32 kErrorNotInitialized = static_cast<s32>(0x809F0001);
constexpr s32 kErrorNotMounted = static_cast<s32>(0x809F0004);
constexpr s32 kErrorExists = static_cast<s32>(0x809F0007);
constexpr s32 kErrorNotFound = static_cast<s32>(0x809F0008);
constexpr s32 kErrorInternal = static_cast<s32>(0x809F000B);
constexpr s32 kErrorNoSlot = static_cast<s32>(0x809F000C);
constexpr s32 kErrorBusy = static_cast<s32>(0x809F000D);
constexpr s32 kErrorUser = static_cast<s32>(0x809F0011);
constexpr s32 kErrorMemoryNotReady = static_cast<s32>(0x809F0012);

constexpr std::size_t kDirNameSize = 32;

/// The content of "param.bin".
struct SaveParamRecord {
    char title[128];
    char subtitle[128];
    char detail[1024];
    u32 user_param;
    u32 reserved;
    s64 time_stamp; // seconds since 1970
    u8 reserved2[32];
};
static_assert(sizeof(SaveParamRecord) == 1328);
static_assert(offsetof(SaveParamRecord, time_stamp) == 1288);

struct MountRequest {
    s32 user_id;
    u32 pad0;
    const char* title_id;
    const char* dir_name;
    u64 pad1[2];
    u32 mount_mode;
    u32 pad2;
};
static_assert(offsetof(MountRequest, mount_mode) == 40);

struct MountRequest2 {
    s32 user_id;
    u32 pad0;
    const char* dir_name;
    u64 pad1;
    u32 mount_mode;
    u32 pad2;
};
static_assert(offsetof(MountRequest2, mount_mode) == 24);

/// Also the delete request.
struct TransferringMountRequest {
    s32 user_id;
    u32 pad0;
    const char* title_id;
    const char* dir_name;
};

struct MountResult {
    char mount_point[16];
    u8 pad0[12];
    u32 mount_status; // 1 when this mount created the save
    u8 pad1[32];
};
static_assert(sizeof(MountResult) == 64 && offsetof(MountResult, mount_status) == 28);

struct MountInfo {
    u64 blocks;
    u64 free_blocks;
    u8 reserved[32];
};
static_assert(sizeof(MountInfo) == 48);

struct SaveIcon {
    const void* buffer;
    u64 buffer_size;
    u64 data_size;
};
static_assert(offsetof(SaveIcon, data_size) == 16);

struct DirNameSearchCond {
    s32 user_id;
    u32 pad0;
    const char* title_id;
    const char* pattern;
    u32 sort_key;   // 1 user value, 3 time stamp, else the dir name
    u32 sort_order; // 0 ascending, else descending
};
static_assert(offsetof(DirNameSearchCond, sort_order) == 28);

struct DirNameSearchResult {
    u32 hit_count;
    u32 pad0;
    char (*dir_names)[kDirNameSize];
    u32 capacity;
    u32 set_count;
    SaveParamRecord* params;
    MountInfo* infos;
};
static_assert(offsetof(DirNameSearchResult, infos) == 32);

/// Installs the user directory and the game's save-data title; start-up, before the game runs.
void SetSaveDataIdentity(const char* user_directory, const char* own_title_id);

/// True when `name` obeys the dir-name rule (also applied to title ids): 1 to 31 characters
/// within a 32-byte field, no leading ".", no "..", "/" or "\".
bool IsValidDirName(const char* name);

/// Whole-name match: "%" any run (also none), "_" one character, others themselves.
bool MatchDirNamePattern(const char* name, const char* pattern);

/// The record of one save of user 1 and the game's own title; -1 for an invalid dir name or a
/// missing record.
s32 ReadSaveParamForDialog(const char* dir_name, SaveParamRecord* out);

/// The save root of user 1 and the game's own title (for the save list's icon paths); empty when
/// the title is refused by the dir-name rule.
std::string OwnSaveRoot();

struct SaveDataStatistics {
    u64 mounts;
    u64 memory_writes;
};
SaveDataStatistics GetSaveDataStatistics();

s32 sceSaveDataInitialize(const void*);
s32 sceSaveDataInitialize2(const void*);
s32 sceSaveDataInitialize3(const void*);
s32 sceSaveDataTerminate();
s32 sceSaveDataMount(const MountRequest* request, MountResult* result);
s32 sceSaveDataMount2(const MountRequest2* request, MountResult* result);
s32 sceSaveDataTransferringMount(const TransferringMountRequest* request, MountResult* result);
s32 sceSaveDataUmount(const char* mount_point);
s32 sceSaveDataGetMountInfo(const char* mount_point, MountInfo* info);
s32 sceSaveDataSetParam(const char* mount_point, u32 type, const void* data, u64 size);
s32 sceSaveDataSaveIcon(const char* mount_point, const SaveIcon* icon);
s32 sceSaveDataDelete(const TransferringMountRequest* request);
s32 sceSaveDataDirNameSearch(const DirNameSearchCond* cond, DirNameSearchResult* result);
s32 sceSaveDataSetupSaveDataMemory(s32 user_id, u64 size, const SaveParamRecord* param);
s32 sceSaveDataGetSaveDataMemory(s32 user_id, void* buffer, u64 size, s64 offset);
s32 sceSaveDataSetSaveDataMemory(s32 user_id, const void* data, u64 size, s64 offset);

} // namespace Libraries::SaveData
