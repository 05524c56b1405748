// Unpacking of view archives: zip files read with libarchive's seekable zip reader, written
// below one view directory.
#pragma once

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
// name>: <cause>", which is also logged. What was written before a failure stays.
Status ExtractZip(const ArchiveInput& input, const std::filesystem::path& target);

}  // namespace lumivar::library
