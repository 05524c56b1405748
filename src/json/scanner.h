// The one-pass reader: validates JSON text and hands its values to the caller as it goes,
// without building a tree. It accepts a subset of what parse_strict accepts, and for what it
// accepts it gives the same values; it never says why it stops. A caller that needs the error
// text (or meets a value the one-pass reader leaves alone) reads the same text with parse_strict,
// which decides and words the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::json {

// A scalar value as the one-pass reader leaves it. `text` views the text being read, or the
// scanner's scratch for a string with escapes; it is valid while both are.
struct Scalar {
  enum class Kind : std::uint8_t { null, boolean, number, string };
  Kind kind = Kind::null;
  bool boolean = false;
  bool integral = false;  // a number written without fraction or exponent
  double number = 0;      // as generic values hold numbers: integers too, and -0 as 0
  std::string_view text;  // a string's content, or a number's own text
};

// Reads JSON text front to back. Every method returns false when the text does not go on as
// asked; the scanner is then of no further use.
class Scanner {
 public:
  // `scratch` receives the content of strings with escapes; it is cleared and given room for
  // the whole text, so that no view into it moves while the text is read.
  Scanner(std::string_view text, std::string& scratch);

  // Skips white space and tells the next byte ('\0' at the end of the text).
  char peek();
  // Skips white space and consumes `c` if it comes next.
  bool consume(char c);
  // True when nothing but white space is left.
  bool at_end();

  // A string value (the next byte must be '"'): its content unescaped, checked as UTF-8.
  bool string(std::string_view& out);
  // null, true, false, a number or a string; false for anything else (arrays and objects too).
  bool scalar(Scalar& out);

 private:
  bool string_with_escapes(const char* start, std::string_view& out);
  bool number(Scalar& out);
  bool literal(std::string_view word);

  const char* at_;
  const char* end_;
  std::string& scratch_;
};

// A 64-bit integer written without fraction or exponent, as the bindings read one; false when
// `number` is not such an integer or does not fit.
bool scalar_to_int64(const Scalar& number, std::int64_t& out);

// A quick hash of a member name (a few to a few dozen bytes), eight bytes at a time.
inline std::size_t name_hash(std::string_view name) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  std::uint64_t hash = name.size() * kMultiplier;
  const char* p = name.data();
  std::size_t left = name.size();
  while (left >= 8) {
    std::uint64_t word = 0;
    __builtin_memcpy(&word, p, 8);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
    p += 8;
    left -= 8;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    __builtin_memcpy(&word, p, left);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  // Every input bit reaches the low bits, which pick the slot (the finalizer of MurmurHash3).
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 33;
  return static_cast<std::size_t>(hash);
}

// The names of one object's members, for the duplicate check and lookup by name. Keeps its
// memory from one object to the next. Names are views: they must outlive their use here.
class NameIndex {
 public:
  // Empties the index for about `expected` names.
  void clear(std::size_t expected);
  // Adds `name` as member `index`; false when the name is there already.
  bool insert(std::string_view name, std::uint32_t index);
  // The index of the member named `name`, or -1.
  std::int64_t find(std::string_view name) const;

 private:
  struct Slot {
    std::string_view name;
    std::size_t hash = 0;
    std::int64_t index = -1;
    std::uint64_t stamp = 0;  // in use while it equals the index's stamp
  };
  void grow();

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::uint64_t stamp_ = 1;
};

}  // namespace lumivar::json
