// The Prometheus text exposition format (version 0.0.4): metric families with their samples,
// written in one pass by whoever collects them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "server/http.h"

namespace lumivar::server {

// The content type of a reply in this format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabel = std::pair<std::string_view, std::string_view>;

// Builds the text. A family is opened with its "# HELP" and "# TYPE" lines and its samples follow
// directly, as the format requires; names are the caller's constants, label values may be any
// text (they are escaped and made valid UTF-8).
class MetricsText {
 public:
  enum class Type { counter, gauge };

  void family(std::string_view name, Type type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<MetricLabel> labels,
              std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<MetricLabel> labels, double value);

  const std::string& text() const { return text_; }

 private:
  void start_sample(std::string_view name, std::initializer_list<MetricLabel> labels);

  std::string text_;
};

// A label value as the format quotes it: backslash, double quote and line feed escaped, bytes that
// are not UTF-8 replaced by U+FFFD.
std::string escape_label_value(std::string_view value);

// Writes `text` as the reply, with the format's content type.
void write_metrics(Reply& reply, const MetricsText& text);

}  // namespace lumivar::server
