// Zip archives built at run time for the view library's tests: entries stored or compressed
// with deflate, bzip2, LZMA, zstd or xz (through the command-line compressors), directory
// entries, names of any bytes, and archives made by the `zip` command itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::test {

enum class ZipMethod : std::uint16_t {
  store = 0,
  deflate = 8,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
};

std::string_view method_name(ZipMethod method);

class ZipBuilder {
 public:
  // A file entry. `utf8_flag` marks the name as UTF-8 in the entry's flags.
  ZipBuilder& file(std::string name, std::string content, ZipMethod method = ZipMethod::deflate,
                   bool utf8_flag = false);
  // A directory entry; a "/" is appended to the name when it has none.
  ZipBuilder& directory(std::string name);
  // A symbolic-link entry (Unix mode lrwxrwxrwx), stored; its content is the link's target.
  ZipBuilder& symlink(std::string name, std::string target);
  // An entry whose `data` is written as given under the method number `method`, with `flags` as
  // its general-purpose flags (bit 0: encrypted): entries no reader can unpack.
  ZipBuilder& raw(std::string name, std::string data, std::uint16_t method, std::uint16_t flags);

  // The whole archive: local headers with data, central directory, end record.
  std::string bytes() const;
  void write_to(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    std::string content;
    ZipMethod method = ZipMethod::store;
    bool directory = false;
    bool utf8_flag = false;
    std::uint32_t unix_mode = 0100644;
    bool raw = false;  // content written as it is, under `raw_method`
    std::uint16_t raw_method = 0;
    std::uint16_t raw_flags = 0;
  };
  std::vector<Entry> entries_;
};

// `data` compressed as a zip entry of that method stores it.
std::string zip_compress(ZipMethod method, std::string_view data);

std::uint32_t crc32_of(std::string_view data);

// Runs the `zip` command in `dir` with `args` (e.g. {"-r", "-q", "../a.zip", "."}); throws when
// it fails.
void run_zip_command(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace lumivar::test
