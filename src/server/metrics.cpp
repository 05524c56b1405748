// The Prometheus text exposition format.
#include "server/metrics.h"

#include "json/utf8.h"
#include "json/writer.h"

namespace lumivar::server {

std::string escape_label_value(std::string_view value) {
  // Repaired before escaping, so the loop sees only valid UTF-8. Bytes of multi-byte characters
  // are all above 127 and cannot be mistaken for the three escaped characters.
  const std::string valid = json::to_valid_utf8(value);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Name and help are written as given, so a line feed in `help` would break the line in two.
void MetricsText::family(std::string_view name, Type type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(type == Type::counter ? " counter\n" : " gauge\n");
}

// Writes everything up to the value, such as `hits{code="200",room="io"} ` with its closing space;
// the caller must add value and line feed. Without labels the braces are left out.
void MetricsText::start_sample(std::string_view name, std::initializer_list<MetricLabel> labels) {
  text_.append(name);
  if (labels.size() > 0) {
    text_.push_back('{');
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) {
        text_.push_back(',');
      }
      first = false;
      text_.append(label).append("=\"").append(escape_label_value(value)).append("\"");
    }
    text_.push_back('}');
  }
  text_.push_back(' ');
}

// Integers have their own overload because a double cannot hold every count above 2^53 exactly.
void MetricsText::sample(std::string_view name, std::initializer_list<MetricLabel> labels,
                         std::uint64_t value) {
  start_sample(name, labels);
  text_.append(std::to_string(value)).append("\n");
}

void MetricsText::sample(std::string_view name, std::initializer_list<MetricLabel> labels,
                         double value) {
  start_sample(name, labels);
  // The shortest round-trip digits; NaN and the infinities as the format spells them.
  text_.append(json::format_double(value)).append("\n");
}

void write_metrics(Reply& reply, const MetricsText& text) {
  reply.headers.set(http::field::content_type, kMetricsContentType);
  // Copies the text, so the reply does not depend on `text` afterwards. The status is left as it
  // was.
  reply.body = text.text();
}

}  // namespace lumivar::server
