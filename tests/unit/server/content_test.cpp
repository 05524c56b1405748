// Content types, byte ranges, path cleaning and the debug export line.
#include <gtest/gtest.h>

#include "server/content_type.h"
#include "server/endpoints.h"
#include "server/path_clean.h"

namespace lumivar::server {
namespace {

TEST(ContentType, ExtensionTablesAndSniffing) {
  EXPECT_EQ(page_type_by_extension("a/b.JS").value(), "text/javascript; charset=utf-8");
  EXPECT_EQ(page_type_by_extension("x.xml").value(), "text/xml; charset=utf-8");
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
  EXPECT_EQ(clean_path("/../../etc/passwd"), "/etc/passwd");
  EXPECT_TRUE(has_dot_dot_segment("/view/../hmi.db"));
  EXPECT_TRUE(has_dot_dot_segment("/a\\..\\b"));
  EXPECT_FALSE(has_dot_dot_segment("/a/..b/c.."));
}

TEST(DebugExport, LineKeepsZoneAndTruncatesMilliseconds) {
  struct Case {
    const char* ts;
    const char* line;
  } cases[] = {
      {"2024-12-24T08:11:08.123456Z", "[2024-12-24 08:11:08.123] - <A> B\n"},
      {"2024-12-24T16:11:08.9+08:00", "[2024-12-24 16:11:08.900] - <A> B\n"},
      {"2024-12-24T08:11:08Z", "[2024-12-24 08:11:08.000] - <A> B\n"},
      {"", "[0001-01-01 00:00:00.000] - <A> B\n"},
  };
  for (const auto& c : cases) {
    auto line = format_debug_line(c.ts, "A", "B");
    ASSERT_TRUE(line.ok()) << c.ts;
    EXPECT_EQ(*line, c.line);
  }
  for (const char* bad : {"2024-12-24", "2024-13-01T00:00:00Z", "2024-12-24T08:11:08",
                          "2024-12-24 08:11:08Z"}) {
    EXPECT_FALSE(format_debug_line(bad, "A", "B").ok()) << bad;
  }
}

}  // namespace
}  // namespace lumivar::server
