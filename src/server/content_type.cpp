// Content types of served files: extension tables, content sniffing and byte ranges.
#include "server/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace lumivar::server {
namespace {

std::string lower_extension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

using TypeEntry = std::pair<std::string_view, std::string_view>;

constexpr std::array<TypeEntry, 15> kPageTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
}};

constexpr std::array<TypeEntry, 26> kMoreWebTypes = {{
    {".xml", "text/xml; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".map", "application/json"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".md", "text/markdown; charset=utf-8"},
    {".apng", "image/apng"},
    {".jxl", "image/jxl"},
    {".xhtml", "application/xhtml+xml"},
}};

std::optional<std::string_view> find_type(const auto& table, std::string_view ext) {
  for (const auto& [e, t] : table) {
    if (e == ext) {
      return t;
    }
  }
  return std::nullopt;
}

bool has_prefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

bool is_ws(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML signature matches case-insensitively and must be followed by a space or ">".
bool html_sig(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = data[i];
    if (sig[i] >= 'A' && sig[i] <= 'Z') {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (c != sig[i]) {
      return false;
    }
  }
  char term = data[sig.size()];
  return term == ' ' || term == '>';
}

// "RIFF????<tag>" style signatures with four ignored bytes.
bool masked(std::string_view data, std::string_view head, std::string_view tag) {
  return data.size() >= 8 + tag.size() && has_prefix(data, head) &&
         data.substr(8, tag.size()) == tag;
}

bool is_mp4(std::string_view data) {
  if (data.size() < 12) {
    return false;
  }
  auto box = static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
  if (box % 4 != 0 || data.size() < box || data.substr(4, 4) != "ftyp") {
    return false;
  }
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) {
      continue;  // the minor version
    }
    if (data.substr(st, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> page_type_by_extension(std::string_view name) {
  std::string ext = lower_extension(name);
  if (ext == ".xml") {
    return "text/xml; charset=utf-8";
  }
  return find_type(kPageTypes, ext);
}

std::optional<std::string_view> web_type_by_extension(std::string_view name) {
  std::string ext = lower_extension(name);
  if (auto t = find_type(kPageTypes, ext)) {
    return t;
  }
  return find_type(kMoreWebTypes, ext);
}

std::string_view detect_content_type(std::string_view data) {
  data = data.substr(0, 512);
  std::size_t first = 0;
  while (first < data.size() && is_ws(static_cast<unsigned char>(data[first]))) {
    ++first;
  }
  std::string_view trimmed = data.substr(first);
  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (auto sig : kHtml) {
    if (html_sig(trimmed, sig)) {
      return "text/html; charset=utf-8";
    }
  }
  if (has_prefix(trimmed, "<?xml")) {
    return "text/xml; charset=utf-8";
  }
  static constexpr std::array<TypeEntry, 26> kExact = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OTTO", "font/otf"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"ttcf", "font/collection"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  }};
  for (const auto& [sig, type] : kExact) {
    if (has_prefix(data, sig)) {
      return type;
    }
  }
  if (masked(data, "RIFF", "WEBPVP")) {
    return "image/webp";
  }
  if (masked(data, "FORM", "AIFF")) {
    return "audio/aiff";
  }
  if (masked(data, "RIFF", "AVI ")) {
    return "video/avi";
  }
  if (masked(data, "RIFF", "WAVE")) {
    return "audio/wave";
  }
  if (is_mp4(data)) {
    return "video/mp4";
  }
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  if (header.empty()) {
    return out;
  }
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    return out;  // an unknown unit is ignored
  }
  std::string_view range = header.substr(kPrefix.size());
  if (range.find(',') != std::string_view::npos) {
    return out;
  }
  while (!range.empty() && range.front() == ' ') {
    range.remove_prefix(1);
  }
  while (!range.empty() && range.back() == ' ') {
    range.remove_suffix(1);
  }
  auto dash = range.find('-');
  if (dash == std::string_view::npos) {
    out.kind = RangeRequest::Kind::unsatisfiable;
    return out;
  }
  auto parse = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) {
      return false;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = range.substr(0, dash);
  std::string_view b = range.substr(dash + 1);
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (a.empty()) {
    // A suffix range: the last N bytes.
    std::uint64_t n = 0;
    if (!parse(b, n) || n == 0 || size == 0) {
      out.kind = RangeRequest::Kind::unsatisfiable;
      return out;
    }
    n = std::min(n, size);
    out.kind = RangeRequest::Kind::single;
    out.range = {size - n, n};
    return out;
  }
  if (!parse(a, start) || start >= size) {
    out.kind = RangeRequest::Kind::unsatisfiable;
    return out;
  }
  if (b.empty()) {
    end = size - 1;
  } else if (!parse(b, end) || end < start) {
    out.kind = RangeRequest::Kind::unsatisfiable;
    return out;
  }
  end = std::min(end, size - 1);
  out.kind = RangeRequest::Kind::single;
  out.range = {start, end - start + 1};
  return out;
}

}  // namespace lumivar::server
