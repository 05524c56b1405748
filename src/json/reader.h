// The strict JSON reader: every JSON text the program takes in goes through it.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/result.h"
#include "json/writer.h"

namespace lumivar::json {

// Objects and arrays nested deeper than this are refused, so that no later recursive walk of a
// value (writing, copying to the generic form) can run out of stack, even on a worker thread of
// a sanitizer build whose frames are several times larger. No device or view nests anywhere near.
inline constexpr std::size_t kMaxDepth = 1000;

// Reads one JSON value that fills `text` (white space around it allowed). Refused: syntax
// errors, anything but white space after the value, a leading byte order mark, bytes that are
// not well-formed UTF-8, a member name that occurs twice in one object, and nesting deeper than
// kMaxDepth. Members keep their order. Numbers without fraction or exponent that fit 64 bits are
// kept as integers, all others as doubles.
Result<Value> parse_strict(std::string_view text);

// As above, reading into `out`. On failure `out` holds what was read before the error: every
// complete member and element, and the open objects and arrays as far as they got.
Status parse_strict(std::string_view text, Value& out);

}  // namespace lumivar::json
