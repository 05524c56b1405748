// Device value formatting and the tunnel's reader task.
#include "bridge/formatter.h"

#include <algorithm>
#include <array>
#include <charconv>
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
// and as d.ddde±XX outside.
std::string number_text(double number) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                       std::chars_format::scientific);
  if (ec != std::errc()) {
    return json::format_double(number);  // not reached for finite doubles
  }
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const bool negative = scientific.front() == '-';
  const std::string_view unsigned_text = scientific.substr(negative ? 1 : 0);
  const std::size_t e = unsigned_text.find('e');
  std::string digits;
  for (const char c : unsigned_text.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  const std::string_view exponent_text = unsigned_text.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits.front());
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
      out.push_back('0');
    }
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
  }
  return out;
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

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A double's digits are exhausted long before this many decimals; more would only add zeros.
constexpr std::int64_t kMaxDecimals = 1100;

std::optional<std::string> format_number(std::string text, const library::DataRule& rule) {
  if (!text.starts_with('-') && text.find('-') != std::string::npos) {
    const auto parts = split(text, '-');
    if (parts.size() < 3) {
      log::warning("Splitted string has less than 2 parts: " + text);
    } else {
      text = std::string(parts.front());
    }
  }
  if (const auto parts = split(text, '.'); parts.size() >= 2) {
    text = std::string(parts[0]) + "." + std::string(parts[1]);
  }
  const Result<double> number = parse_decimal(text);
  if (!number) {
    log::error("Error parsing number for field " + rule.Key + ": " + number.error());
    return std::nullopt;
  }
  // A negative count of decimals means none.
  const int decimals = static_cast<int>(std::clamp<std::int64_t>(rule.Decimal, 0, kMaxDecimals));
  std::string out(400 + static_cast<std::size_t>(decimals), '\0');
  const auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), *number,
                                       std::chars_format::fixed, decimals);
  if (ec != std::errc()) {
    return std::nullopt;  // not reached: the buffer holds any double with these decimals
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::string format_boolean(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (const std::size_t point = text.find('.'); point != std::string::npos) {
    text.resize(point);
  }
  return (text == "1" || text == "t" || text == "true") ? "1" : "0";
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

}  // namespace

std::string text_form(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return number_text(value.get<double>());
    case json::Value::value_t::null:
      return "null";
    default: {
      // Device data holds no arrays or objects in practice; compact JSON is a stable text.
      Result<std::string> text = json::write(value);
      return text ? std::move(text).value() : std::string();
    }
  }
}

std::optional<std::string> getParsedValue(const json::Value& value, const library::DataRule& rule) {
  std::string text = text_form(value);
  if (rule.Rule == "enum") {
    for (const library::Value& entry : rule.Values) {
      if (entry.value == text) {
        return entry.desc;
      }
    }
    return text;
  }
  if (rule.Rule == "number") {
    return format_number(std::move(text), rule);
  }
  if (rule.Rule == "boo") {
    return format_boolean(std::move(text));
  }
  return text;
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

bool process_message(std::string_view body, const std::string& server, const ReaderDeps& deps) {
  Result<Payload> read = read_payload(body);
  if (!read) {
    log::error("failed to unmarshal WebSocket payload: " + read.error());
    return false;
  }
  Payload& payload = read.value();

  const Result<library::SharedDataRules> rules = deps.rules(payload.Serial);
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
  if (process_message(body, tunnel_->server, deps_)) {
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
