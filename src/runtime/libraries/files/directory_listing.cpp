/*
 * Takes a snapshot of a directory and later packs it into the console's variable-length records.
 * ListDirectory fills two parallel vectors, names and types, and WriteDirectoryEntries walks them
 * from the caller's position, which counts entries and not bytes. Because the position is kept
 * outside the listing, one call can continue where the last one stopped.
 */
#include "runtime/libraries/files/directory_listing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Libraries::Files {

namespace {

constexpr char kTemporarySuffix[] = ".zqsave";
constexpr std::size_t kTemporarySuffixLength = sizeof(kTemporarySuffix) - 1;

u8 TypeOfEntry(int directory_fd, const dirent& entry) {
    switch (entry.d_type) {
    case DT_DIR:
        return 4;
    case DT_REG:
        return 8;
    case DT_LNK:
    case DT_UNKNOWN: {
        // Links and entries of unknown type are looked up through the link.
        const u8 fallback = entry.d_type == DT_LNK ? 10 : 0;
        struct stat st {};
        // Flags of 0 follow a link, so a link to a directory is listed as 4; a dangling link keeps
        // 10.
        if (fstatat(directory_fd, entry.d_name, &st, 0) != 0) {
            return fallback;
        }
        if (S_ISDIR(st.st_mode)) {
            return 4;
        }
        return S_ISREG(st.st_mode) ? 8 : fallback;
    }
    default:
        return 0;
    }
}

} // namespace

bool IsSaveTemporaryName(const char* name) {
    const std::size_t length = std::strlen(name);
    // The suffix has 7 characters, so at least one must stand before it. The length test also
    // keeps the pointer from starting ahead of a short name.
    return length >= 8 && std::memcmp(name + length - kTemporarySuffixLength, kTemporarySuffix,
                                      kTemporarySuffixLength) == 0;
}

DirectoryListing ListDirectory(int host_fd, const char* host_path) {
    DirectoryListing listing;
    // A second descriptor of our own, so that reading the entries leaves the game's untouched.
    DIR* directory = nullptr;
    // Opening "." anew gives a separate read position, which a duplicated descriptor would share
    // with the original.
    const int own_fd = openat(host_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own_fd >= 0) {
        directory = fdopendir(own_fd);
        // On success the stream owns own_fd and closedir closes it; on failure it is still ours to
        // close.
        if (directory == nullptr) {
            close(own_fd);
        }
    }
    if (directory == nullptr) {
        directory = opendir(host_path);
    }
    // A directory that cannot be read gives an empty listing, not an error.
    if (directory == nullptr) {
        return listing;
    }
    try {
        listing.names.reserve(64);
        listing.types.reserve(64);
        while (const dirent* entry = readdir(directory)) {
            if (IsSaveTemporaryName(entry->d_name)) {
                continue;
            }
            listing.names.emplace_back(entry->d_name);
            // Each name gets exactly one type, since WriteDirectoryEntries uses the same index for
            // both.
            listing.types.push_back(TypeOfEntry(dirfd(directory), *entry));
        }
    } catch (const std::bad_alloc&) {
        std::fputs("Out of memory listing directory\n", stderr);
        std::exit(1);
    }
    closedir(directory);
    return listing;
}

u64 WriteDirectoryEntries(const DirectoryListing& listing, u64& position, u8* buffer, u64 size) {
    u64 written = 0;
    while (position < listing.names.size()) {
        const std::string& name = listing.names[position];
        const std::size_t name_length = std::min<std::size_t>(name.size(), 255);
        // 8 header bytes, the name and a 0 byte, rounded up to a multiple of 8: a 7-character name
        // takes 16 bytes, an 8-character one 24.
        const u64 record_length = (name_length + 16) & ~u64{7};
        // A record is written whole or left for the next call. written never passes size, so the
        // difference cannot wrap.
        if (record_length > size - written) {
            break;
        }
        u8* record = buffer + written;
        // The zeros supply the name's terminator and the padding.
        std::memset(record, 0, record_length);
        // Numbers start at 1, so no entry is numbered 0.
        const u32 number = static_cast<u32>(position + 1);
        const u16 length16 = static_cast<u16>(record_length);
        std::memcpy(record, &number, 4);
        std::memcpy(record + 4, &length16, 2);
        record[6] = listing.types[position];
        record[7] = static_cast<u8>(name_length);
        std::memcpy(record + 8, name.data(), name_length);
        written += record_length;
        ++position;
    }
    return written;
}

} // namespace Libraries::Files
