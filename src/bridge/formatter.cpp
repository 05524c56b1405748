// Device value formatting and the tunnel's reader task.
#include "bridge/formatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/logger.h"

namespace lumivar::bridge {

namespace {

// Shortest round-trip digits of a double, laid out plainly for decimal exponents in [-4, 6)
// and as d.ddde±XX outside. Written into `buffer`, which is large enough for any double.
std::string_view number_text(double number, NumberText& buffer) {
  if (!std::isfinite(number)) {
    // Not reached from JSON, which has no such numbers.
    const std::string text = json::format_double(number);
    const std::size_t size = std::min(text.size(), buffer.size());
    std::copy_n(text.data(), size, buffer.data());
    return {buffer.data(), size};
  }
  std::array<char, 32> scientific{};
  const auto [scientific_end, ec] =
      std::to_chars(scientific.data(), scientific.data() + scientific.size(), number,
                    std::chars_format::scientific);
  (void)ec;  // 32 bytes hold any double in this form
  // [-]d[.ddd]e±XX
  const char* p = scientific.data();
  const bool negative = *p == '-';
  if (negative) {
    ++p;
  }
  std::array<char, 20> digits{};
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') {
      digits[count++] = *p;
    }
  }
  ++p;
  const bool exponent_negative = *p == '-';
  ++p;
  int exponent = 0;
  std::from_chars(p, scientific_end, exponent);
  if (exponent_negative) {
    exponent = -exponent;
  }

  char* out = buffer.data();
  if (negative) {
    *out++ = '-';
  }
  if (exponent < -4 || exponent >= 6) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      out = std::copy_n(digits.data() + 1, count - 1, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
      *out++ = '0';
    }
    out = std::to_chars(out, buffer.data() + buffer.size(), magnitude).ptr;
  } else if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exponent - 1, '0');
    out = std::copy_n(digits.data(), count, out);
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      out = std::copy_n(digits.data(), count, out);
      out = std::fill_n(out, whole - count, '0');
    } else {
      out = std::copy_n(digits.data(), whole, out);
      *out++ = '.';
      out = std::copy_n(digits.data() + whole, count - whole, out);
    }
  }
  return {buffer.data(), static_cast<std::size_t>(out - buffer.data())};
}

// Whether a number's JSON text is already its text form, as most device numbers are: plain
// notation with a decimal exponent in [-4, 6), no trailing zeros after the point, and at most 15
// significant digits. Decimals of up to 15 significant digits read back to distinct doubles, so
// those digits are the shortest that give the number.
bool is_text_form(std::string_view raw) {
  std::size_t i = raw.starts_with('-') ? 1 : 0;
  const std::size_t whole_start = i;
  while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
    ++i;
  }
  const std::size_t whole = i - whole_start;
  if (whole == 0 || whole > 6) {
    return false;
  }
  if (i == raw.size()) {
    return raw[whole_start] != '0' || raw == "0";  // "-0" is written "0"
  }
  if (raw[i] != '.') {
    return false;  // an exponent
  }
  const std::size_t fraction_start = ++i;
  while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
    ++i;
  }
  if (i != raw.size() || i == fraction_start || raw.back() == '0') {
    return false;
  }
  if (raw[whole_start] != '0') {
    return whole + (i - fraction_start) <= 15;
  }
  std::size_t zeros = 0;
  while (raw[fraction_start + zeros] == '0') {
    ++zeros;
  }
  return zeros <= 3 && (i - fraction_start - zeros) <= 15;
}

// Whether `text` is a decimal floating-point number: optional sign, digits with an optional
// fraction (at least one digit in all), optional exponent.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return i == text.size();
}

// The decimal exponent of the first significant digit of a syntactically valid number that is
// not zero: 123 gives 2, 0.05 gives -2, 1e-400 gives -400.
long long decimal_magnitude(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exponent_text = text.substr(e + 1);
    const bool negative = exponent_text.front() == '-';
    if (exponent_text.front() == '+' || exponent_text.front() == '-') {
      exponent_text.remove_prefix(1);
    }
    for (const char c : exponent_text) {
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long position = static_cast<long long>(point);  // digits before the point, sign included
  if (mantissa.front() == '+' || mantissa.front() == '-') {
    --position;
  }
  for (const char c : mantissa) {
    if (c == '.') {
      continue;
    }
    if (c >= '1' && c <= '9') {
      break;
    }
    if (c == '0') {
      --position;
    }
  }
  return exponent + position - 1;
}

Result<double> parse_decimal(std::string_view text) {
  if (!is_decimal_number(text)) {
    return make_error("parsing " + log::quoted(text) + ": invalid syntax");
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  double number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(text) < 0) {
      return digits.front() == '-' ? -0.0 : 0.0;  // too small: rounds to zero
    }
    return make_error("parsing " + log::quoted(text) + ": value out of range");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return make_error("parsing " + log::quoted(text) + ": invalid syntax");
  }
  return number;
}

// A double's digits are exhausted long before this many decimals; more would only add zeros.
constexpr std::int64_t kMaxDecimals = 1100;
// Room for any double in fixed notation with up to kStackDecimals decimals.
constexpr int kStackDecimals = 64;
constexpr std::size_t kFixedRoom = 400;

bool append_fixed(double number, const library::DataRule& rule, std::string& out);

// The text form `text` of a number in fixed notation with `decimals` decimals, appended to `out`
// as to_chars would write the number itself, worked out on the text's digits; false (nothing
// appended) where that needs the number's binary value. With at most 15 significant digits the
// number lies within a tenth of the text's last digit of the text, so rounding the text rounds
// the number the same way, except at an exact tie in the text; and padding with zeros is exact
// while the integer digits and the decimals asked for stay within 15 digits.
bool fixed_from_text_form(std::string_view text, int decimals, std::string& out) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = text.substr(negative ? 1 : 0);
  const std::size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  if (whole.empty() || digits.find_first_not_of("0123456789.") != std::string_view::npos) {
    return false;  // exponent notation
  }
  // Integer digits (negative: zeros after the point before the first significant digit).
  int magnitude = whole == "0" ? 0 : static_cast<int>(whole.size());
  std::size_t significant = whole == "0" ? 0 : whole.size();
  if (whole == "0") {
    const std::size_t first = fraction.find_first_not_of('0');
    magnitude = -static_cast<int>(first == std::string_view::npos ? fraction.size() : first);
    significant = first == std::string_view::npos ? 0 : fraction.size() - first;
  } else {
    significant += fraction.size();
  }
  if (significant > 15) {
    return false;
  }
  if (fraction.size() <= static_cast<std::size_t>(decimals)) {
    if (magnitude + decimals > 15) {
      return false;
    }
    out += text;
    if (decimals > 0) {
      if (fraction.empty()) {
        out.push_back('.');
      }
      out.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
    }
    return true;
  }
  const char next = fraction[static_cast<std::size_t>(decimals)];
  const std::string_view rest = fraction.substr(static_cast<std::size_t>(decimals) + 1);
  if (next == '5' && rest.find_first_not_of('0') == std::string_view::npos) {
    return false;  // a tie in the text: the binary value decides
  }
  // The kept digits, without the point, with room for a carry in front.
  std::array<char, 40> kept{};
  if (1 + whole.size() + static_cast<std::size_t>(decimals) > kept.size()) {
    return false;
  }
  std::size_t size = 1;
  kept[0] = '0';
  for (const char c : whole) {
    kept[size++] = c;
  }
  for (int i = 0; i < decimals; ++i) {
    kept[size++] = fraction[static_cast<std::size_t>(i)];
  }
  if (next >= '5') {
    for (std::size_t i = size; i-- > 0;) {
      if (kept[i] == '9') {
        kept[i] = '0';
        continue;
      }
      ++kept[i];
      break;
    }
  }
  const std::size_t whole_digits = size - static_cast<std::size_t>(decimals);
  // The leading zeros of the whole part go, but for its last digit.
  std::size_t start = 0;
  while (start + 1 < whole_digits && kept[start] == '0') {
    ++start;
  }
  if (negative) {
    out.push_back('-');
  }
  out.append(kept.data() + start, whole_digits - start);
  if (decimals > 0) {
    out.push_back('.');
    out.append(kept.data() + whole_digits, static_cast<std::size_t>(decimals));
  }
  return true;
}

bool format_number(std::string_view text, const library::DataRule& rule, std::string& out,
                   const double* known) {
  // The text form of a number reads back to that number: when no split below changes the
  // text, the number is known without reading it again.
  if (known != nullptr && text.find('-', 1) == std::string_view::npos &&
      std::count(text.begin(), text.end(), '.') <= 1) {
    if (rule.Decimal >= 0 && rule.Decimal <= kStackDecimals &&
        fixed_from_text_form(text, static_cast<int>(rule.Decimal), out)) {
      return true;
    }
    return append_fixed(*known, rule, out);
  }
  if (!text.starts_with('-') && text.find('-') != std::string_view::npos) {
    const std::size_t first = text.find('-');
    if (text.find('-', first + 1) == std::string_view::npos) {
      // Two parts: kept whole.
      log::warning("Splitted string has less than 2 parts: " + std::string(text));
    } else {
      text = text.substr(0, first);
    }
  }
  // Split at every ".": the first two parts joined by "." is all up to the second point.
  if (const std::size_t first = text.find('.'); first != std::string_view::npos) {
    if (const std::size_t second = text.find('.', first + 1); second != std::string_view::npos) {
      text = text.substr(0, second);
    }
  }
  const Result<double> number = parse_decimal(text);
  if (!number) {
    log::error("Error parsing number for field " + rule.Key + ": " + number.error());
    return false;
  }
  return append_fixed(*number, rule, out);
}

// `number` in fixed notation with the rule's count of decimals, appended to `out`.
bool append_fixed(double number, const library::DataRule& rule, std::string& out) {
  // A negative count of decimals means none.
  const int decimals = static_cast<int>(std::clamp<std::int64_t>(rule.Decimal, 0, kMaxDecimals));
  if (decimals <= kStackDecimals) {
    std::array<char, kFixedRoom + kStackDecimals> buffer;
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                         std::chars_format::fixed, decimals);
    if (ec != std::errc()) {
      return false;  // not reached: the buffer holds any double with these decimals
    }
    out.append(buffer.data(), end);
    return true;
  }
  std::string wide(kFixedRoom + static_cast<std::size_t>(decimals), '\0');
  const auto [end, ec] = std::to_chars(wide.data(), wide.data() + wide.size(), number,
                                       std::chars_format::fixed, decimals);
  if (ec != std::errc()) {
    return false;
  }
  out.append(wide.data(), end);
  return true;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower case, cut at the first ".", then "1", "t" or "true" give "1" and all else "0".
std::string_view format_boolean(std::string_view text) {
  text = text.substr(0, text.find('.'));
  if (text.size() == 1) {
    return (text[0] == '1' || lower(text[0]) == 't') ? "1" : "0";
  }
  if (text.size() == 4 && lower(text[0]) == 't' && lower(text[1]) == 'r' && lower(text[2]) == 'u' &&
      lower(text[3]) == 'e') {
    return "1";
  }
  return "0";
}

// Indexed keys carry up to 32 sub-values, "<key>_01" to "<key>_32".
constexpr int kSubKeys = 32;

constexpr std::array<std::string_view, kSubKeys + 1> kSubKeySuffixes = {
    "",    "_01", "_02", "_03", "_04", "_05", "_06", "_07", "_08", "_09", "_10",
    "_11", "_12", "_13", "_14", "_15", "_16", "_17", "_18", "_19", "_20", "_21",
    "_22", "_23", "_24", "_25", "_26", "_27", "_28", "_29", "_30", "_31", "_32"};

struct SubKey {
  std::string_view key;
  int n = 0;  // 1 to 32; 0: the name is no sub-key
};

// "<key>_NN" with NN from 01 to 32 as its key and number.
SubKey split_sub_key(std::string_view name) {
  if (name.size() < 3 || name[name.size() - 3] != '_') {
    return {};
  }
  const char tens = name[name.size() - 2];
  const char ones = name[name.size() - 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') {
    return {};
  }
  const int n = (tens - '0') * 10 + (ones - '0');
  if (n < 1 || n > kSubKeys) {
    return {};
  }
  return {name.substr(0, name.size() - 3), n};
}

// A text whose content is filled in later.
json::Scalar text_value() {
  json::Scalar value;
  value.kind = json::Scalar::Kind::string;
  return value;
}

}  // namespace

std::string text_form(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: {
      NumberText buffer;
      return std::string(number_text(value.get<double>(), buffer));
    }
    case json::Value::value_t::null:
      return "null";
    default: {
      // Device data holds no arrays or objects in practice; compact JSON is a stable text.
      Result<std::string> text = json::write(value);
      return text ? std::move(text).value() : std::string();
    }
  }
}

std::string_view text_form(const json::Scalar& value, NumberText& buffer) {
  switch (value.kind) {
    case json::Scalar::Kind::string:
      return value.text;
    case json::Scalar::Kind::boolean:
      return value.boolean ? "true" : "false";
    case json::Scalar::Kind::number:
      return is_text_form(value.text) ? value.text : number_text(value.number, buffer);
    case json::Scalar::Kind::null:
      break;
  }
  return "null";
}

bool format_text(std::string_view text, const library::DataRule& rule, std::string& out,
                 const double* number) {
  // Views compare their sizes first: most kinds are told apart without looking at a byte.
  const std::string_view kind = rule.Rule;
  if (kind == "enum") {
    for (const library::Value& entry : rule.Values) {
      if (entry.value == text) {
        out += entry.desc;
        return true;
      }
    }
    out += text;
    return true;
  }
  if (kind == "number") {
    return format_number(text, rule, out, number);
  }
  if (kind == "boo") {
    out += format_boolean(text);
    return true;
  }
  out += text;
  return true;
}

std::optional<std::string> getParsedValue(const json::Value& value, const library::DataRule& rule) {
  std::string out;
  if (!format_text(text_form(value), rule, out)) {
    return std::nullopt;
  }
  return out;
}

bool is_indexed_key(std::string_view key) {
  constexpr std::string_view kPrefix = "data_";
  constexpr std::size_t kDigits = 5;
  if (!key.starts_with(kPrefix) || key.size() != kPrefix.size() + kDigits) {
    return false;
  }
  int number = 0;
  const char* first = key.data() + kPrefix.size();
  const char* last = key.data() + key.size();
  if (*first < '0' || *first > '9') {
    return false;
  }
  const auto [end, ec] = std::from_chars(first, last, number);
  if (ec != std::errc() || end != last) {
    return false;
  }
  return (number >= 10001 && number <= 10100) || (number >= 11301 && number <= 11400);
}

Result<library::SharedDataRules> MessageProcessor::rules_for(std::string_view device,
                                                             const ReaderDeps& deps) {
  if (!deps.rules_generation) {
    return deps.rules(device);
  }
  // The generation is taken before the rules: what is kept is never older than its stamp.
  const std::uint64_t generation = deps.rules_generation();
  const auto now = std::chrono::steady_clock::now();
  if (rules_ && generation == rules_generation_ && device == rules_device_ &&
      now - rules_read_at_ < kRulesRecheck) {
    return rules_;
  }
  Result<library::SharedDataRules> rules = deps.rules(device);
  if (!rules) {
    rules_.reset();  // failures are not kept: asked (and logged) again next time
    return rules;
  }
  rules_ = *rules;
  rules_device_.assign(device);
  rules_generation_ = generation;
  rules_read_at_ = now;
  return rules;
}

void MessageProcessor::store_unformatted(const std::string& server, const ReaderDeps& deps) {
  writes_.clear();
  for (const MemberView& member : payload_.Data) {
    writes_.push_back(MemberWrite{member.Name, member.Value});
  }
  deps.cache.Update(server, payload_.Serial, writes_);
}

void MessageProcessor::add_formatted(std::string_view name, const json::Scalar& value,
                                     const library::DataRule& rule) {
  NumberText buffer;
  const std::size_t start = texts_.size();
  const double* number = value.kind == json::Scalar::Kind::number ? &value.number : nullptr;
  if (format_text(text_form(value, buffer), rule, texts_, number)) {
    writes_.push_back(MemberWrite{name, text_value()});
    spans_.emplace_back(start, texts_.size() - start);
  } else {
    writes_.push_back(MemberWrite{name, json::Scalar{}});
    spans_.emplace_back(0, 0);
  }
}

bool MessageProcessor::process(std::string_view body, const std::string& server,
                               const ReaderDeps& deps) {
  if (!reader_.read(body, payload_)) {
    return process_tree(body, server, deps);
  }
  const Result<library::SharedDataRules> rules = rules_for(payload_.Serial, deps);
  if (!rules) {
    log::error("failed to get data rules: " + rules.error());
    log::warning("sending data as is!");
    store_unformatted(server, deps);
    return true;
  }
  if ((*rules)->empty()) {
    log::info("No device data rules defined, sending data as is");
    store_unformatted(server, deps);
    return true;
  }

  // The members named "<key>_01" to "<key>_32" of each indexed key in the message, found in one
  // pass: an indexed key then costs no lookups of its own. Names are unique in a message that
  // has been read, so the order of the sub-keys of one key does not matter.
  const std::vector<MemberView>& data = payload_.Data;
  first_sub_.assign(data.size(), -1);
  next_sub_.resize(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto [key, n] = split_sub_key(data[i].Name);
    if (n == 0 || !is_indexed_key(key)) {
      continue;
    }
    if (const std::int64_t at = reader_.find(key); at >= 0) {
      next_sub_[i] = first_sub_[static_cast<std::size_t>(at)];
      first_sub_[static_cast<std::size_t>(at)] = static_cast<std::int64_t>(i);
    }
  }

  // Written to the cache in the order OrderedObject::Set would have made them, so that a name
  // set twice keeps its last value.
  writes_.clear();
  spans_.clear();
  texts_.clear();
  const std::vector<library::DataRule>& rule_list = **rules;
  if (rule_member_of_ != &rule_list || rule_member_.size() != rule_list.size()) {
    rule_member_.assign(rule_list.size(), -1);
    rule_member_of_ = &rule_list;
  }
  for (std::size_t r = 0; r < rule_list.size(); ++r) {
    const library::DataRule& rule = rule_list[r];
    // Names are unique in a message: the member found at the last position is the one.
    std::int64_t& guess = rule_member_[r];
    const bool same_place = guess >= 0 && static_cast<std::size_t>(guess) < data.size() &&
                            data[static_cast<std::size_t>(guess)].Name == rule.Key;
    const std::int64_t at = same_place ? guess : reader_.find(rule.Key);
    guess = at;
    if (at < 0) {
      continue;
    }
    const MemberView& member = data[static_cast<std::size_t>(at)];
    if (member.Value.kind == json::Scalar::Kind::null) {
      writes_.push_back(MemberWrite{rule.Key, text_value()});
      spans_.emplace_back(0, 0);
      continue;
    }
    add_formatted(rule.Key, member.Value, rule);
    for (std::int64_t sub = first_sub_[static_cast<std::size_t>(at)]; sub >= 0;
         sub = next_sub_[static_cast<std::size_t>(sub)]) {
      const MemberView& sub_member = data[static_cast<std::size_t>(sub)];
      if (sub_member.Value.kind != json::Scalar::Kind::null) {
        add_formatted(sub_member.Name, sub_member.Value, rule);
      }
    }
  }
  // The texts are complete: point the writes at them.
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (writes_[i].value.kind == json::Scalar::Kind::string) {
      writes_[i].value.text = std::string_view(texts_).substr(spans_[i].first, spans_[i].second);
    }
  }
  deps.cache.Update(server, payload_.Serial, writes_);
  return true;
}

bool MessageProcessor::process_tree(std::string_view body, const std::string& server,
                                    const ReaderDeps& deps) {
  Result<Payload> read = read_payload_tree(body);
  if (!read) {
    log::error("failed to unmarshal WebSocket payload: " + read.error());
    return false;
  }
  Payload& payload = read.value();

  const Result<library::SharedDataRules> rules = rules_for(payload.Serial, deps);
  if (!rules) {
    log::error("failed to get data rules: " + rules.error());
    log::warning("sending data as is!");
    deps.cache.Update(server, payload);
    return true;
  }
  if ((*rules)->empty()) {
    log::info("No device data rules defined, sending data as is");
    deps.cache.Update(server, payload);
    return true;
  }

  // The first member of each name, looked up once per rule and sub-key.
  std::unordered_map<std::string_view, const json::Value*> first_of;
  first_of.reserve(payload.Data.size());
  // The members named "<key>_01" to "<key>_32", by key and number (0 when absent), found in the
  // same pass: an indexed key then costs one lookup instead of 32 names to build and look up.
  std::unordered_map<std::string_view, std::array<const json::Value*, kSubKeys + 1>> subs_of;
  for (const ObjectMember& member : payload.Data) {
    if (!first_of.emplace(member.Name, &member.Value).second) {
      continue;  // only the first member of a name counts
    }
    if (const auto [key, n] = split_sub_key(member.Name); n != 0) {
      auto& subs = subs_of[key];
      subs[n] = &member.Value;
    }
  }
  const auto find = [&first_of](std::string_view name) -> const json::Value* {
    const auto found = first_of.find(name);
    return found == first_of.end() ? nullptr : found->second;
  };
  const auto as_value = [](std::optional<std::string> text) {
    return text ? json::Value(std::move(*text)) : json::Value();
  };

  // Built as OrderedObject::Set would: a name set again keeps its first position.
  std::vector<ObjectMember> formatted;
  std::unordered_map<std::string, std::size_t> position;
  const auto set = [&](std::string name, json::Value value) {
    const auto [at, added] = position.try_emplace(name, formatted.size());
    if (added) {
      formatted.push_back(ObjectMember{std::move(name), std::move(value)});
    } else {
      formatted[at->second].Value = std::move(value);
    }
  };

  for (const library::DataRule& rule : **rules) {
    const json::Value* value = find(rule.Key);
    if (value == nullptr) {
      continue;
    }
    if (value->is_null()) {
      set(rule.Key, json::Value(""));
      continue;
    }
    set(rule.Key, as_value(getParsedValue(*value, rule)));
    if (!is_indexed_key(rule.Key)) {
      continue;
    }
    const auto subs = subs_of.find(rule.Key);
    if (subs == subs_of.end()) {
      continue;
    }
    for (int n = 1; n <= kSubKeys; ++n) {
      const json::Value* sub_value = subs->second[n];
      if (sub_value != nullptr && !sub_value->is_null()) {
        std::string sub_key = rule.Key;
        sub_key += kSubKeySuffixes[n];
        set(std::move(sub_key), as_value(getParsedValue(*sub_value, rule)));
      }
    }
  }
  payload.Data = OrderedObject(std::move(formatted));
  deps.cache.Update(server, payload);
  return true;
}

bool process_message(std::string_view body, const std::string& server, const ReaderDeps& deps) {
  MessageProcessor processor;
  return processor.process(body, server, deps);
}

void send_snapshot(TunnelState& tunnel, const ReaderDeps& deps) {
  Payload snapshot;
  snapshot.Action = "data";
  snapshot.Serial = tunnel.id;
  snapshot.Time = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (auto members = deps.cache.Get(tunnel.server, tunnel.id)) {
    snapshot.Data = OrderedObject(std::move(*members));
  }
  if (snapshot.Data.empty()) {
    return;
  }
  Result<std::string> text = write_payload(snapshot);
  if (!text) {
    log::error("Error marshaling new payload: " + text.error());
    return;
  }
  if (deps.from_device.try_push(WSMessage{tunnel.id, tunnel.server, std::move(text).value()})) {
    count_one(tunnel.counters.snapshots_sent);
  }
}

TunnelReader::TunnelReader(std::shared_ptr<TunnelState> tunnel, ReaderDeps deps, Strand strand)
    : tunnel_(std::move(tunnel)),
      deps_(std::move(deps)),
      strand_(std::move(strand)),
      ticker_(strand_) {}

bool TunnelReader::start() {
  if (stopped_.load() || started_.exchange(true)) {
    return false;
  }
  tunnel_->reading.store(true);
  schedule();  // what came before the start
  browser_attached();
  return true;
}

void TunnelReader::stop() {
  if (stopped_.exchange(true)) {
    return;
  }
  tunnel_->reading.store(false);
  boost::asio::post(strand_, [self = shared_from_this()] { self->ticker_.cancel(); });
}

void TunnelReader::deliver(std::string body) {
  if (tunnel_->reader.push_evicting(std::move(body))) {
    count_one(tunnel_->counters.messages_dropped);
    if (!dropping_.exchange(true)) {
      log::error("reader queue of " + tunnel_->server + "@" + tunnel_->id +
                 " is full: dropping its oldest messages");
    }
  }
  if (started_.load()) {
    schedule();
  }
}

void TunnelReader::browser_attached() {
  if (!started_.load() || stopped_.load()) {
    return;
  }
  boost::asio::post(strand_, [self = shared_from_this()] { self->start_ticking(); });
}

void TunnelReader::schedule() {
  if (!scheduled_.exchange(true)) {
    boost::asio::post(strand_, [self = shared_from_this()] { self->readMessage(); });
  }
}

void TunnelReader::process(const std::string& body) {
  if (processor_.process(body, tunnel_->server, deps_)) {
    tunnel_->counters.last_message_ms.store(unix_millis_now(), std::memory_order_relaxed);
  } else {
    count_one(tunnel_->counters.messages_rejected);
  }
}

void TunnelReader::readMessage() {
  if (stopped_.load()) {
    scheduled_.store(false);
    return;
  }
  for (int i = 0; i < kBatch; ++i) {
    auto body = tunnel_->reader.try_pop();
    if (!body) {
      break;
    }
    process(*body);
  }
  if (tunnel_->reader.size() > 0) {
    // More waits: queue the rest behind the other tunnels' tasks.
    boost::asio::post(strand_, [self = shared_from_this()] { self->readMessage(); });
    return;
  }
  scheduled_.store(false);
  dropping_.store(false);
  if (tunnel_->reader.size() > 0) {
    schedule();  // came after the last look and found the task still marked as queued
    return;
  }
  if (snapshot_due_) {
    snapshot_due_ = false;
    send_snapshot(*tunnel_, deps_);
  }
  start_ticking();
}

void TunnelReader::start_ticking() {
  if (ticking_ || stopped_.load() || tunnel_->activeWs.load() == 0) {
    return;
  }
  ticking_ = true;
  next_snapshot_ = std::chrono::steady_clock::now();
  tick();
}

void TunnelReader::tick() {
  if (stopped_.load() || tunnel_->activeWs.load() == 0) {
    ticking_ = false;  // the next browser starts the snapshots again
    return;
  }
  if (tunnel_->reader.size() > 0) {
    snapshot_due_ = true;  // sent once the waiting messages are processed
  } else {
    send_snapshot(*tunnel_, deps_);
  }
  next_snapshot_ += kSnapshotInterval;
  const auto now = std::chrono::steady_clock::now();
  if (next_snapshot_ < now) {
    next_snapshot_ = now + kSnapshotInterval;  // fell behind: no catching up
  }
  ticker_.expires_at(next_snapshot_);
  ticker_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      self->ticking_ = false;
      return;
    }
    self->tick();
  });
}

}  // namespace lumivar::bridge
