// The one-pass reader. Its grammar is RFC 8259's, as the strict reader applies it; wherever the
// two could part (a number out of double range, say), this one stops and leaves the text to the
// strict reader.
#include "json/scanner.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <system_error>

#include "json/utf8.h"

namespace lumivar::json {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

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

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

Scanner::Scanner(std::string_view text, std::string& scratch)
    : at_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {
  scratch_.clear();
  // Unescaped content is never longer than its escaped form, and strings do not overlap.
  scratch_.reserve(text.size());
}

char Scanner::peek() {
  while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
    ++at_;
  }
  return at_ < end_ ? *at_ : '\0';
}

bool Scanner::consume(char c) {
  if (peek() != c || at_ == end_) {
    return false;
  }
  ++at_;
  return true;
}

bool Scanner::at_end() {
  peek();
  return at_ == end_;
}

bool Scanner::string(std::string_view& out) {
  if (peek() != '"' || at_ == end_) {
    return false;
  }
  const char* start = ++at_;
  // Eight bytes at a time while none of them needs a look of its own: a quote, a backslash, a
  // control character or a byte of a multi-byte sequence.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end_ - at_ >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at_, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((word - kOnes * 0x20) & ~word) | word;
    if ((special & kHighs) != 0) {
      break;
    }
    at_ += 8;
  }
  while (at_ < end_) {
    const auto c = static_cast<unsigned char>(*at_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(at_ - start));
      ++at_;
      return true;
    }
    if (c == '\\') {
      return string_with_escapes(start, out);
    }
    if (c < 0x20) {
      return false;  // control characters must be escaped
    }
    if (c < 0x80) {
      ++at_;
      continue;
    }
    const std::size_t length =
        utf8_sequence_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
    if (length == 0) {
      return false;
    }
    at_ += length;
  }
  return false;
}

bool Scanner::string_with_escapes(const char* start, std::string_view& out) {
  const std::size_t begin = scratch_.size();
  scratch_.append(start, at_);
  const auto hex4 = [this](std::uint32_t& value) {
    if (end_ - at_ < 4) {
      return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(at_[i]);
      if (digit < 0) {
        return false;
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  };
  while (at_ < end_) {
    const auto c = static_cast<unsigned char>(*at_);
    if (c == '"') {
      out = std::string_view(scratch_.data() + begin, scratch_.size() - begin);
      ++at_;
      return true;
    }
    if (c == '\\') {
      if (++at_ == end_) {
        return false;
      }
      const char kind = *at_++;
      switch (kind) {
        case '"':
        case '\\':
        case '/':
          scratch_.push_back(kind);
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u': {
          std::uint32_t code_point = 0;
          if (!hex4(code_point)) {
            return false;
          }
          if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            return false;  // a low surrogate without its high one
          }
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
              return false;
            }
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, code_point);
          break;
        }
        default:
          return false;
      }
      continue;
    }
    if (c < 0x20) {
      return false;
    }
    const std::size_t length =
        c < 0x80
            ? 1
            : utf8_sequence_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
    if (length == 0) {
      return false;
    }
    scratch_.append(at_, length);
    at_ += length;
  }
  return false;
}

bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size() ||
      std::string_view(at_, word.size()) != word) {
    return false;
  }
  at_ += word.size();
  return true;
}

bool Scanner::number(Scalar& out) {
  const char* start = at_;
  const char* p = at_;
  const bool negative = p < end_ && *p == '-';
  if (negative) {
    ++p;
  }
  if (p == end_) {
    return false;
  }
  // The digits are gathered as they are checked, for the common number without exponent.
  std::uint64_t digits = 0;
  int count = 0;
  int decimals = 0;
  if (*p == '0') {
    ++p;
    count = 1;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end_ && is_digit(*p)) {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
      ++count;
      ++p;
    }
  } else {
    return false;
  }
  bool integral = true;
  if (p < end_ && *p == '.') {
    integral = false;
    const char* first = ++p;
    while (p < end_ && is_digit(*p)) {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    }
    decimals = static_cast<int>(p - first);
    count += decimals;
    if (decimals == 0) {
      return false;
    }
  }
  bool exponent = false;
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integral = false;
    exponent = true;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) {
      ++p;
    }
    const char* first = p;
    while (p < end_ && is_digit(*p)) {
      ++p;
    }
    if (p == first) {
      return false;
    }
  }
  double value = 0;
  if (!exponent && count <= 15 && decimals < static_cast<int>(std::size(kExactPowers))) {
    // At most 15 digits are exact in a double, and so is the power of ten to divide by: one
    // division gives the correctly rounded value (Clinger's fast path), as from_chars would.
    value = static_cast<double>(digits) / kExactPowers[decimals];
    if (negative) {
      value = -value;
    }
  } else {
    // Correctly rounded, as strtod: an integer too wide for 64 bits becomes the same double here
    // as there. Out of range, in either direction, is left to the strict reader.
    const auto [end, ec] = std::from_chars(start, p, value);
    if (ec != std::errc() || end != p) {
      return false;
    }
  }
  if (integral && value == 0) {
    value = 0;  // "-0" is the integer 0, which has no sign
  }
  out.kind = Scalar::Kind::number;
  out.integral = integral;
  out.number = value;
  out.text = std::string_view(start, static_cast<std::size_t>(p - start));
  at_ = p;
  return true;
}

bool Scanner::scalar(Scalar& out) {
  out = Scalar{};
  switch (peek()) {
    case '"':
      out.kind = Scalar::Kind::string;
      return string(out.text);
    case 't':
      out.kind = Scalar::Kind::boolean;
      out.boolean = true;
      return literal("true");
    case 'f':
      out.kind = Scalar::Kind::boolean;
      return literal("false");
    case 'n':
      return literal("null");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return number(out);
    default:
      return false;
  }
}

bool scalar_to_int64(const Scalar& number, std::int64_t& out) {
  if (number.kind != Scalar::Kind::number || !number.integral) {
    return false;
  }
  const char* first = number.text.data();
  const char* last = first + number.text.size();
  const auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last;
}

void NameIndex::clear(std::size_t expected) {
  std::size_t size = 16;
  while (size < expected * 2) {
    size *= 2;
  }
  count_ = 0;
  if (slots_.size() < size || slots_.size() > size * 8 || ++stamp_ == 0) {
    // Stamps mark the slots in use, so that emptying the index touches no slot; a new table
    // (or the stamp's wrap) starts them afresh.
    slots_.assign(size, Slot{});
    stamp_ = 1;
  }
}

bool NameIndex::insert(std::string_view name, std::uint32_t index) {
  if ((count_ + 1) * 2 > slots_.size()) {
    grow();
  }
  const std::size_t hash = name_hash(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.stamp != stamp_) {
      slot = Slot{name, hash, index, stamp_};
      ++count_;
      return true;
    }
    if (slot.hash == hash && slot.name == name) {
      return false;
    }
  }
}

std::int64_t NameIndex::find(std::string_view name) const {
  if (slots_.empty()) {
    return -1;
  }
  const std::size_t hash = name_hash(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.stamp != stamp_) {
      return -1;
    }
    if (slot.hash == hash && slot.name == name) {
      return slot.index;
    }
  }
}

void NameIndex::grow() {
  std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.stamp != stamp_) {
      continue;
    }
    std::size_t i = slot.hash & mask;
    while (slots_[i].stamp == stamp_) {
      i = (i + 1) & mask;
    }
    slots_[i] = slot;
  }
}

}  // namespace lumivar::json
