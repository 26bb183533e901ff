#pragma once

#include "base/ResponseCode.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace storage_text {
inline constexpr const char* kNotWritable
    = "Signed invoices cannot be stored, nothing was signed: folder not writable: ";
inline constexpr const char* kNoRoom = "Signed invoices cannot be stored, nothing was signed: ";
inline constexpr const char* kBytesFree = " bytes free on the data folder's disk, ";
inline constexpr const char* kBytesNeeded = " needed";
} // namespace storage_text

// Why the card must not sign now: the signed invoice could not be stored.
struct StorageRefusal {
    ResponseCode code = ResponseCode::notEnoughSpaceForAudit;
    std::string message;
};

// Free bytes of the file system that holds the path and its size; none when unknown.
struct StorageSpace {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
    // 90 % of the file system or more is in use.
    bool nearlyFull() const { return total > 0 && (total - available) * 10 >= total * 9; }
};
std::optional<StorageSpace> storageSpaceOf(const QString& path);

// Every folder must exist and take new files, and their file system must keep `reserve`
// bytes free after the invoice; none when a signed invoice can be stored. The folders
// lie on one file system (the card's UID folder and its subfolders).
std::optional<StorageRefusal> storageRefusalFor(const std::vector<QString>& folders, std::uint64_t reserve);

} // namespace orvane
