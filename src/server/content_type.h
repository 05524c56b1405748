// Content types of served files: extension tables, content sniffing and byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::server {

// The fixed extension table of the page files ("/*").
std::optional<std::string_view> page_type_by_extension(std::string_view name);

// The common table of web content types used for view files; a superset of the page table.
std::optional<std::string_view> web_type_by_extension(std::string_view name);

// Detects a content type from the first bytes of a file (at most 512 are looked at), falling
// back to "text/plain; charset=utf-8" for text and "application/octet-stream" otherwise.
std::string_view detect_content_type(std::string_view data);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct RangeRequest {
  enum class Kind { whole, single, unsatisfiable } kind = Kind::whole;
  ByteRange range;
};

// Interprets a Range header against a file of `size` bytes. Only single "bytes=" ranges are
// honoured; a list of several ranges is answered with the whole file.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

}  // namespace lumivar::server
