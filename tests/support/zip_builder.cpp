// Zip archives built at run time for the view library's tests.
#include "support/zip_builder.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace lumivar::test {
namespace {

// Assembles zip archives byte by byte in memory and leaves the compression to command-line tools.
// ZipBuilder only collects entries; bytes() then walks them once, appending each local header and
// its data to one string and the matching directory record to a second, which is joined on at the
// end. Compressed data comes from zip_compress, which passes it through a tool by way of files in
// a temporary directory and cuts off framing that zip does not want. A tool that is missing or
// fails ends the build with an exception.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

// Low half first, which together with put16 gives little-endian order on any host: 0x04034b50
// becomes the bytes 50 4b 03 04, the "PK" signature.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// The program's path found along $PATH.
std::filesystem::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    // Without a colon left, substr(0, npos) takes the whole rest. An empty element between two
    // colons gives the bare name, which is looked up in the current directory.
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  throw std::runtime_error(name + " not found");
}

// Runs `program args...`, its standard output going to `out`; throws when it fails.
void run(const std::string& program, const std::vector<std::string>& args,
         const std::filesystem::path& work_dir, const std::filesystem::path& out) {
  ChildProcess child(SpawnOptions{.program = find_program(program),
                                  .args = args,
                                  .work_dir = work_dir,
                                  .env = {},
                                  .stdout_path = out,
                                  .stderr_path = {}});
  auto status = child.wait_for(std::chrono::minutes(2));
  // No status within the two minutes counts as a failure, just like an exit code other than 0.
  if (!status || *status != ExitStatus::exited(0)) {
    throw std::runtime_error(program + " failed");
  }
}

std::string run_filter(const std::string& program, const std::vector<std::string>& args,
                       std::string_view data) {
  // A directory per call keeps runs apart. It is removed on return, after read_file has already
  // taken the result into memory.
  TempDir dir("lumivar-zip");
  write_file(dir / "in", data);
  std::vector<std::string> all = args;
  all.push_back((dir / "in").string());
  run(program, all, dir.path(), dir / "out");
  return read_file(dir / "out");
}

}  // namespace

std::string_view method_name(ZipMethod method) {
  switch (method) {
    case ZipMethod::store:
      return "store";
    case ZipMethod::deflate:
      return "deflate";
    case ZipMethod::bzip2:
      return "bzip2";
    case ZipMethod::lzma:
      return "lzma";
    case ZipMethod::zstd:
      return "zstd";
    case ZipMethod::xz:
      return "xz";
  }
  // Reached only by a value cast from a number outside the enumerators.
  return "?";
}

// The reflected CRC-32 that zip and gzip use. Each table entry is the effect of one byte after
// eight shifts: 0x80 is shifted down to 1 in seven steps, and the eighth gives 0xedb88320. Empty
// data gives 0, as the two inversions cancel out.
std::uint32_t crc32_of(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      }
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc = table[(crc ^ byte) & 0xff] ^ (crc >> 8);
  }
  return crc ^ 0xffffffffu;
}

std::string zip_compress(ZipMethod method, std::string_view data) {
  switch (method) {
    case ZipMethod::store:
      return std::string(data);
    case ZipMethod::deflate: {
      // A gzip member without a name: 10 header bytes, raw deflate data, 8 trailer bytes.
      std::string gz = run_filter("gzip", {"-c", "-n", "-9"}, data);
      // 18 is the 10 header bytes plus the 8 trailer bytes, so a 30-byte member leaves 12 bytes of
      // deflate data. The -n option matters here: the input is a named file, and a stored name
      // would lengthen the header.
      return gz.substr(10, gz.size() - 18);
    }
    case ZipMethod::bzip2:
      // For bzip2, zstd and xz a zip entry holds the tool's complete stream, so nothing is cut
      // off.
      return run_filter("bzip2", {"-c"}, data);
    case ZipMethod::lzma: {
      // .lzma: 5 property bytes, 8 size bytes, the stream. A zip entry has a version (2 bytes),
      // the property size (2 bytes), the properties, the stream.
      std::string alone = run_filter("xz", {"--format=lzma", "-c"}, data);
      std::string out;
      out += '\x10';
      out += '\x02';
      put16(out, 5);
      out += alone.substr(0, 5);
      // 5 + 8 = 13: the size field is left out, because the zip headers carry the size themselves.
      out += alone.substr(13);
      return out;
    }
    case ZipMethod::zstd:
      return run_filter("zstd", {"-q", "-c"}, data);
    case ZipMethod::xz:
      return run_filter("xz", {"-c"}, data);
  }
  throw std::logic_error("unknown zip method");
}

ZipBuilder& ZipBuilder::file(std::string name, std::string content, ZipMethod method,
                             bool utf8_flag) {
  entries_.push_back(Entry{std::move(name), std::move(content), method, false, utf8_flag});
  return *this;
}

ZipBuilder& ZipBuilder::directory(std::string name) {
  if (name.empty() || name.back() != '/') {
    // "a" becomes "a/" and an empty name becomes "/"; the trailing slash is how zip readers
    // recognise a directory.
    name += '/';
  }
  entries_.push_back(Entry{std::move(name), {}, ZipMethod::store, true, false, 0040755});
  return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
  entries_.push_back(
      Entry{std::move(name), std::move(target), ZipMethod::store, false, false, 0120777});
  return *this;
}

ZipBuilder& ZipBuilder::raw(std::string name, std::string data, std::uint16_t method,
                            std::uint16_t flags) {
  // `method` keeps its default here; bytes() takes the number from `raw_method` instead, which can
  // hold values outside ZipMethod.
  Entry entry{std::move(name), std::move(data)};
  entry.raw = true;
  entry.raw_method = method;
  entry.raw_flags = flags;
  entries_.push_back(std::move(entry));
  return *this;
}

std::string ZipBuilder::bytes() const {
  std::string out;
  std::string central;
  for (const Entry& entry : entries_) {
    const std::string data = entry.raw ? entry.content : zip_compress(entry.method, entry.content);
    // Zip wants the checksum of the uncompressed content. For a raw entry that is the given data
    // itself, so its two sizes are equal as well.
    const std::uint32_t crc = crc32_of(entry.content);
    std::uint32_t flags = entry.utf8_flag ? 0x800 : 0;
    if (entry.method == ZipMethod::lzma && !entry.raw) {
      flags |= 0x2;  // the stream ends with an end marker
    }
    flags |= entry.raw_flags;
    const auto method = entry.raw ? entry.raw_method : static_cast<std::uint16_t>(entry.method);
    const std::uint32_t version = method == 0 ? 10 : 63;
    // Taken before the local header is appended, so it points at the header's first byte. After a
    // stored entry with a 1-byte name and 5 bytes of data, the next offset is 30 + 1 + 5 = 36.
    const auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);     // time
    // 0x21 is month 1 shifted left by 5 plus day 1, with the year counted from 1980. A fixed date
    // keeps the headers equal from run to run.
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(entry.content.size()));
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, 0);
    out += entry.name;
    out += data;

    put32(central, 0x02014b50);
    // The upper byte 3 tells readers that the upper half of the external attributes is a Unix
    // mode; without it a symbolic link would unpack as a plain file.
    put16(central, 0x031e);  // made by: Unix, 3.0
    put16(central, version);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, static_cast<std::uint32_t>(entry.content.size()));
    put16(central, static_cast<std::uint32_t>(entry.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // A link's mode 0120777 gives 0xa1ff0000; a directory's 0040755 gives 0x41ed0010, where 0x10
    // is the MS-DOS directory bit.
    put32(central, (entry.unix_mode << 16) | (entry.directory ? 0x10 : 0));
    put32(central, offset);
    central += entry.name;
  }
  // Must be read before the directory is appended. Offsets and sizes are 32 bits and the entry
  // count 16 bits, with no zip64 records, so archives have to stay below those limits.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive. With no entries the result
  // is just this 22-byte record, a valid empty archive.
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

void ZipBuilder::write_to(const std::filesystem::path& path) const {
  write_file(path, bytes());
}

void run_zip_command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  run("zip", args, dir, {});
}

}  // namespace lumivar::test
