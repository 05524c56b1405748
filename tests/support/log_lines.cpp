// Readers for logger lines and request-log lines.
#include "support/log_lines.h"

#include <algorithm>

namespace lumivar::test {
namespace {

// Reads logger lines made of key=value pairs and checks their form. split_pairs scans a line,
// undoes the quoting and notes which values were quoted; parse_log_line passes on just keys and
// values, while is_logger_line also uses that note and checks key order and value formats.
// Request-log lines take a separate path: request_log_pattern builds a regex from the expected
// parts, with literal text escaped.
bool bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// An empty value cannot be bare, so it has to appear as "" in the line.
bool may_be_bare(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), bare_char);
}

struct RawPair {
  std::string key;
  std::string value;
  // Kept because the unescaped value no longer shows it, and is_logger_line rejects needless
  // quotes.
  bool quoted = false;
};

// Gives up at the first deviation instead of returning the pairs read so far. An empty line is no
// failure and gives an empty list.
std::optional<std::vector<RawPair>> split_pairs(std::string_view line) {
  std::vector<RawPair> out;
  std::size_t i = 0;
  while (i < line.size()) {
    RawPair pair;
    const std::size_t eq = line.find('=', i);
    if (eq == std::string_view::npos || eq == i) {
      return std::nullopt;
    }
    pair.key = std::string(line.substr(i, eq - i));
    // In "foo bar=1" the text up to the equals sign is "foo bar"; the space reveals a word without
    // a value.
    if (pair.key.find(' ') != std::string::npos || pair.key.find('"') != std::string::npos) {
      return std::nullopt;
    }
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      pair.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          pair.value += c;
          continue;
        }
        if (i >= line.size()) {
          return std::nullopt;
        }
        const char e = line[i++];
        switch (e) {
          case 'n':
            pair.value += '\n';
            break;
          case 't':
            pair.value += '\t';
            break;
          case 'r':
            pair.value += '\r';
            break;
          case '"':
          case '\\':
            pair.value += e;
            break;
          default:
            pair.value += '\\';
            pair.value += e;
            break;  // kept as written
        }
      }
      if (!closed) {
        return std::nullopt;
      }
    } else {
      // For the last value find returns npos, which min turns into the end of the line.
      const std::size_t end = std::min(line.find(' ', i), line.size());
      pair.value = std::string(line.substr(i, end - i));
      if (!may_be_bare(pair.value)) {
        return std::nullopt;
      }
      i = end;
    }
    out.push_back(std::move(pair));
    if (i == line.size()) {
      break;
    }
    // Pairs are separated by one space: a trailing space fails here, and a second space fails at
    // the next key, which would begin with it.
    if (line[i] != ' ' || i + 1 == line.size()) {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> LogLine::get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) {
      return v;
    }
  }
  return std::nullopt;
}

std::optional<LogLine> parse_log_line(std::string_view line) {
  auto raw = split_pairs(line);
  if (!raw) {
    return std::nullopt;
  }
  LogLine out;
  for (auto& p : *raw) {
    out.pairs.emplace_back(std::move(p.key), std::move(p.value));
  }
  return out;
}

::testing::AssertionResult is_logger_line(std::string_view line) {
  const auto fail = [&]() {
    return ::testing::AssertionFailure() << "in logger line [" << line << "]: ";
  };
  const auto raw = split_pairs(line);
  if (!raw) {
    return fail() << "not a sequence of key=value pairs";
  }
  for (const auto& p : *raw) {
    if (p.quoted && may_be_bare(p.value)) {
      return fail() << "value of " << p.key << " is quoted but could be written bare";
    }
  }
  std::vector<std::string> keys;
  for (const auto& p : *raw) {
    keys.push_back(p.key);
  }
  std::size_t k = 0;
  // The bounds check comes first, so a line that ends early fails the check instead of reading
  // past the end. keys and raw have equal length, so a match also makes (*raw)[k] valid.
  const auto expect_key = [&](const char* name) { return k < keys.size() && keys[k] == name; };
  if (!expect_key("time")) {
    return fail() << "does not start with time=";
  }
  static const std::regex time_form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4})");
  if (!std::regex_match((*raw)[k].value, time_form)) {
    return fail() << "time value [" << (*raw)[k].value << "] is not YYYY/MM/DD hh:mm:ss.mmm +hhmm";
  }
  ++k;
  if (!expect_key("level")) {
    return fail() << "second key is not level";
  }
  static const std::regex level_names("fatal|error|warning|info|debug");
  if (!std::regex_match((*raw)[k].value, level_names)) {
    return fail() << "unknown level " << (*raw)[k].value;
  }
  ++k;
  // msg is the one optional key in the fixed prefix; k moves on only when it is present.
  if (expect_key("msg")) {
    if ((*raw)[k].value.empty()) {
      return fail() << "an empty msg is written instead of left out";
    }
    ++k;
  }
  if (!expect_key("func")) {
    return fail() << "func does not follow level/msg";
  }
  ++k;
  if (!expect_key("file")) {
    return fail() << "file does not follow func";
  }
  static const std::regex file_form(R"(.+:\d+)");
  if (!std::regex_match((*raw)[k].value, file_form)) {
    return fail() << "file value [" << (*raw)[k].value << "] does not end in :<line>";
  }
  ++k;
  // k now points past file. No remaining fields count as sorted, and so do equal keys; the order
  // is by byte value, so "B" comes before "a".
  if (!std::is_sorted(keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end())) {
    return fail() << "the fields after file are not sorted by key";
  }
  return ::testing::AssertionSuccess();
}

std::string regex_escape(std::string_view text) {
  // Each of these gets a backslash, so "/a?b=1" becomes "\/a\?b=1" and matches only itself.
  static const std::string special = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::regex request_log_pattern(std::string_view method, std::string_view url,
                               std::string_view proto, std::uint16_t client_port, int status,
                               long long bytes) {
  // Port 0 stands for any port and a negative byte count for any size, for tests that cannot know
  // them.
  const std::string port =
      client_port == 0 ? std::string(R"(\d{1,5})") : std::to_string(client_port);
  const std::string size = bytes < 0 ? std::string(R"(\d+)") : std::to_string(bytes);
  // Durations as the platform prints them: 850ns, 12.5µs, 1.234ms, 2.1s, 1m3.5s.
  const std::string duration = R"((?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?(?:ns|µs|μs|us|ms|s))";
  // With status 200 and 5 bytes the pattern accepts an ending such as "- 200 5B in 1.2ms".
  return std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")" + regex_escape(method) + " " +
                    regex_escape(url) + " " + regex_escape(proto) + R"(" from 127\.0\.0\.1:)" +
                    port + " - " + std::to_string(status) + " " + size + "B in " + duration);
}

}  // namespace lumivar::test
