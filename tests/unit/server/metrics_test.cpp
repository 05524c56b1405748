// The Prometheus text format: families, samples with escaped labels, and the reply.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace lumivar::server {
namespace {

TEST(MetricsText, FamiliesThenTheirSamples) {
  MetricsText text;
  text.family("lumivar_things_total", MetricsText::Type::counter, "Things seen.");
  // Labels are written in the order given, and a sample without labels has no braces at all, as
  // the next one shows.
  text.sample("lumivar_things_total", {{"kind", "a"}, {"where", "b:1"}}, std::uint64_t{3});
  text.sample("lumivar_things_total", {}, std::uint64_t{0});
  text.family("lumivar_age_seconds", MetricsText::Type::gauge, "Age.");
  text.sample("lumivar_age_seconds", {{"id", "x"}}, 1.25);
  text.sample("lumivar_age_seconds", {{"id", "y"}}, std::numeric_limits<double>::infinity());
  text.sample("lumivar_age_seconds", {{"id", "z"}}, std::nan(""));
  // Comparing the whole text also fixes the order: the HELP and TYPE lines of a family come before
  // its samples. Infinity and NaN must use the spellings of the Prometheus format, +Inf and NaN.
  EXPECT_EQ(text.text(),
            "# HELP lumivar_things_total Things seen.\n"
            "# TYPE lumivar_things_total counter\n"
            "lumivar_things_total{kind=\"a\",where=\"b:1\"} 3\n"
            "lumivar_things_total 0\n"
            "# HELP lumivar_age_seconds Age.\n"
            "# TYPE lumivar_age_seconds gauge\n"
            "lumivar_age_seconds{id=\"x\"} 1.25\n"
            "lumivar_age_seconds{id=\"y\"} +Inf\n"
            "lumivar_age_seconds{id=\"z\"} NaN\n");
}

TEST(MetricsText, LabelValuesAreEscapedAndMadeValidUtf8) {
  // Quotes, backslashes and newlines would break the quoted label, so they gain a backslash. Valid
  // UTF-8 passes unchanged, and a byte that is not UTF-8 turns into the replacement character
  // U+FFFD.
  const struct {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"plain:1883", "plain:1883"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"设备", "设备"},
      {std::string("bad\xff"), "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.value), c.escaped) << c.value;
  }
}

TEST(MetricsText, ReplyCarriesTheFormatsContentType) {
  MetricsText text;
  // A family with no samples still produces its two header lines.
  text.family("x", MetricsText::Type::gauge, "X.");
  Reply reply;
  write_metrics(reply, text);
  EXPECT_EQ(reply.status, http::status::ok);
  EXPECT_EQ(reply.headers[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  // std::get throws if the body is not a string, which fails the test as well.
  EXPECT_EQ(std::get<std::string>(reply.body), "# HELP x X.\n# TYPE x gauge\n");
}

}  // namespace
}  // namespace lumivar::server
