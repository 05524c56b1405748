// Content types, byte ranges and path cleaning.
#include <gtest/gtest.h>

#include "server/content_type.h"
#include "server/path_clean.h"

namespace lumivar::server {
namespace {

// Checks how a response is worked out from a request: its content type, from the extension or else
// from the leading bytes, the part of the file it covers, and the path it names. The functions are
// called directly, without a server.
TEST(ContentType, ExtensionTablesAndSniffing) {
  EXPECT_EQ(page_type_by_extension("a/b.JS").value(), "text/javascript; charset=utf-8");
  EXPECT_EQ(page_type_by_extension("x.xml").value(), "text/xml; charset=utf-8");
  // The two extension tables differ: only the web one knows .ico.
  EXPECT_FALSE(page_type_by_extension("favicon.ico").has_value());
  EXPECT_EQ(web_type_by_extension("favicon.ico").value(), "image/x-icon");
  struct Case {
    std::string data;
    std::string_view type;
  } cases[] = {
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {std::string("\x00\x00\x01\x00\x01", 5), "image/x-icon"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_content_type(c.data), c.type) << c.data;
  }
}

TEST(ContentType, Ranges) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* header;
    K kind;
    std::uint64_t start, length;
  } cases[] = {
      {"", K::whole, 0, 0},          {"bytes=0-9", K::single, 0, 10},
      {"bytes=90-", K::single, 90, 10}, {"bytes=-5", K::single, 95, 5},
      {"bytes=50-500", K::single, 50, 50}, {"bytes=100-", K::unsatisfiable, 0, 0},
      {"bytes=5-2", K::unsatisfiable, 0, 0}, {"bytes=0-1,3-4", K::whole, 0, 0},
      {"items=0-1", K::whole, 0, 0},
  };
  for (const auto& c : cases) {
    // Of 100 bytes, "bytes=-5" means the last five, from 95, and "bytes=50-500" is cut to the 50
    // that exist. Several ranges or another unit give the whole file, not an error.
    auto r = parse_range(c.header, 100);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::single) {
      EXPECT_EQ(r.range.start, c.start) << c.header;
      EXPECT_EQ(r.range.length, c.length) << c.header;
    }
  }
}

TEST(PathClean, CollapsesAndStaysInside) {
  EXPECT_EQ(clean_path(""), "/");
  EXPECT_EQ(clean_path("//a//b/"), "/a/b");
  EXPECT_EQ(clean_path("/a/./b/../c"), "/a/c");
  // A ".." at the root is dropped, so the result cannot climb above "/".
  EXPECT_EQ(clean_path("/../../etc/passwd"), "/etc/passwd");
  // This needs the path as received, since cleaning would already have turned it into "/hmi.db".
  EXPECT_TRUE(has_dot_dot_segment("/view/../hmi.db"));
  EXPECT_TRUE(has_dot_dot_segment("/a\\..\\b"));
  EXPECT_FALSE(has_dot_dot_segment("/a/..b/c.."));
}

}  // namespace
}  // namespace lumivar::server
