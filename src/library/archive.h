// Unpacking of view archives: zip files read with libarchive's seekable zip reader, written
// below one view directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "app/result.h"

namespace lumivar::library {

// The error of input that is not a zip archive (also a truncated one).
inline constexpr std::string_view kNotAZipFile = "zip: not a valid zip file";

// Where the bytes of an archive come from: a file opened when the extraction starts, or bytes
// held in memory (which must outlive the extraction). Both can be read at any offset.
class ArchiveInput {
 public:
  static ArchiveInput File(std::filesystem::path path) { return ArchiveInput(std::move(path)); }
  static ArchiveInput Memory(std::string_view bytes) { return ArchiveInput(bytes); }

  const std::filesystem::path* file() const { return std::get_if<std::filesystem::path>(&source_); }
  const std::string_view* memory() const { return std::get_if<std::string_view>(&source_); }

 private:
  explicit ArchiveInput(std::filesystem::path path) : source_(std::move(path)) {}
  explicit ArchiveInput(std::string_view bytes) : source_(bytes) {}

  std::variant<std::filesystem::path, std::string_view> source_;
};

// The settings behind ArchiveLimits; each limit's error names its setting.
inline constexpr const char* kArchiveMaxBytesSetting = "LUMIVAR_ARCHIVE_MAX_BYTES";
inline constexpr const char* kArchiveMaxEntriesSetting = "LUMIVAR_ARCHIVE_MAX_ENTRIES";
inline constexpr const char* kArchiveMaxRatioSetting = "LUMIVAR_ARCHIVE_MAX_RATIO";
inline constexpr const char* kDiskReserveSetting = "LUMIVAR_DISK_RESERVE_BYTES";

// Entries that unpack to at most this many bytes are never refused for their compression ratio:
// a small file of one repeated byte compresses far beyond any sensible ratio and costs nothing.
inline constexpr std::uint64_t kRatioFreeEntryBytes = std::uint64_t{1} << 20;

// What one extraction may cost.
struct ArchiveLimits {
  // Bytes written for all entries together.
  std::uint64_t max_bytes = std::uint64_t{2} << 30;
  // Entries of any kind.
  std::uint64_t max_entries = 100'000;
  // Unpacked bytes per compressed byte of one entry, checked once the entry has unpacked more
  // than kRatioFreeEntryBytes. Deflate itself stops near 1032:1, so this refuses bzip2, xz,
  // LZMA and zstd streams of repeated bytes (millions to one) and little else: view content
  // (pages, scripts, images, data tables) stays far below 100:1.
  std::uint64_t max_ratio = 1000;
  // Bytes of the target's file system that must stay free after every write; 0 for none.
  std::uint64_t disk_reserve = std::uint64_t{256} << 20;
};

// "op path: reason" for the failed system call that set `err`, the reason in lower case
// ("open a/b: no such file or directory").
std::string FileError(std::string_view op, const std::filesystem::path& path, int err);

// Extracts the zip archive `input` into the directory `target`, entry by entry in the order the
// reader lists them (the archive's order). Entry names are taken as UTF-8 text. Directory entries
// are created with their missing parents (rwxr-xr-x); file entries are written (rw-r--r--) with
// synchronous writes, their missing parent directories created as well, and replace an earlier
// file of the same path. An entry whose path, cleaned, does not lie inside `target` fails the
// extraction before anything of it is written.
//
// Fails with the input's open error, with kNotAZipFile for input that is not a zip archive, or,
// for the first entry that cannot be extracted, with "handling file <position from 0>: <entry
// name>: <cause>", which is also logged. Going past one of `limits` is such a cause; the
// extraction stops before the write that would pass it. What was written before a failure
// stays.
Status ExtractZip(const ArchiveInput& input, const std::filesystem::path& target,
                  const ArchiveLimits& limits = {});

}  // namespace lumivar::library
