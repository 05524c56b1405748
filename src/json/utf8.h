// UTF-8 checks shared by the strict reader and the writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivar::json {

// Length of the well-formed UTF-8 sequence that starts at `text[pos]`, or 0 when the bytes
// there are not one: a stray continuation byte, an overlong form, a surrogate (U+D800 to
// U+DFFF), a code point beyond U+10FFFF, or a sequence cut short.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t find_invalid_utf8(std::string_view text);

// `text` with each byte that is not part of well-formed UTF-8 replaced by U+FFFD, one
// replacement per byte.
std::string to_valid_utf8(std::string_view text);

}  // namespace lumivar::json
