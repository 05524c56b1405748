// Form values of URL queries, URL-encoded and multipart bodies.
#include "form.h"

#include <algorithm>
#include <cctype>

namespace forwarder_sim {
namespace {

// Turns request text into name and value maps. parse_form picks the body parser by content type
// and then adds the query's values; the URL-encoded path splits first and decodes afterwards, the
// multipart path walks from delimiter to delimiter and takes contents undecoded. All of them
// insert with emplace, which keeps the first value of a name, so the order of insertion decides
// which one wins. A malformed multipart body yields no form, whereas URL-encoded text always
// parses.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of parameter `name` in a header value such as `form-data; name="x"`.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    const auto next = rest.find(';');
    std::string_view item = trim(rest.substr(0, next));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && lower(trim(item.substr(0, eq))) == name) {
      std::string_view value = trim(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    // next counts from the start of rest, which begins at pos + 1, so both are added to get back
    // to a position in header.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

// Drops parameters such as a charset before comparing; `type` must be in lower case.
bool media_type_is(std::string_view content_type, std::string_view type) {
  return lower(trim(content_type.substr(0, content_type.find(';')))) == type;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text. "%41" becomes "A", while "%4" and "%zz" fall through
    // and their '%' is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Pairs are cut at '&' and '=' before decoding, so escaped separators stay part of the data:
// "a=1%262" gives a the value "1&2". Only the first '=' splits, a name without '=' gets an empty
// value, and empty pairs as in "a=1&&b=2" are skipped.
FormValues parse_urlencoded(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    values.emplace(std::move(name), std::move(value));
  }
  return values;
}

std::optional<FormValues> parse_multipart(std::string_view content_type, std::string_view body) {
  if (!media_type_is(content_type, "multipart/form-data")) {
    return std::nullopt;
  }
  const auto boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) {
    return std::nullopt;
  }
  const std::string delimiter = "--" + *boundary;
  FormValues values;
  // Anything before the first delimiter is skipped.
  auto pos = body.find(delimiter);
  if (pos == std::string_view::npos) {
    return std::nullopt;
  }
  for (;;) {
    // At the top of each round pos stands on a delimiter. Two dashes after it end the body, a line
    // break opens another part, and anything else makes the whole body malformed.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") {
      return values;  // closing delimiter
    }
    if (body.substr(pos, 2) != "\r\n") {
      return std::nullopt;
    }
    pos += 2;
    const auto headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) {
      return std::nullopt;
    }
    std::optional<std::string> name;
    std::string_view headers = body.substr(pos, headers_end - pos);
    while (!headers.empty()) {
      const auto eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos &&
          lower(trim(line.substr(0, colon))) == "content-disposition") {
        name = header_parameter(line.substr(colon + 1), "name");
      }
    }
    // Skips the blank line, four characters, that ends the headers.
    const auto content_start = headers_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the value. Line breaks inside the content are kept.
    const auto next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) {
      return std::nullopt;
    }
    // A part without a name is dropped, but parsing goes on with the next one.
    if (name) {
      values.emplace(*name, std::string(body.substr(content_start, next - content_start)));
    }
    // Steps over the line break only, so that pos is on the delimiter again as the loop expects.
    pos = next + 2;
  }
}

// With any other content type the body is ignored and the query alone fills the form. Nothing is
// returned only for a malformed multipart body.
std::optional<FormValues> parse_form(std::string_view content_type, std::string_view body,
                                     std::string_view query) {
  FormValues values;
  if (media_type_is(content_type, "application/x-www-form-urlencoded")) {
    values = parse_urlencoded(body);
  } else if (media_type_is(content_type, "multipart/form-data")) {
    auto parts = parse_multipart(content_type, body);
    if (!parts) {
      return std::nullopt;
    }
    values = std::move(*parts);
  }
  // Runs after the body was taken, because emplace does not replace: body "a=1" with query
  // "a=2&b=3" gives a = 1 and b = 3.
  for (auto& [name, value] : parse_urlencoded(query)) {
    values.emplace(name, value);
  }
  return values;
}

}  // namespace forwarder_sim
