// UTF-8 checks shared by the strict reader and the writer.
#include "json/utf8.h"

namespace lumivar::json {

namespace {

// A position past the end counts as out of range, so a sequence cut short by the end of the text
// fails the same way as a wrong byte.
bool in_range(std::string_view text, std::size_t pos, unsigned char lo, unsigned char hi) {
  if (pos >= text.size()) {
    return false;
  }
  const auto byte = static_cast<unsigned char>(text[pos]);
  return byte >= lo && byte <= hi;
}

}  // namespace

// The lead byte is read without a bounds check, so `pos` must be less than `text.size()`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    return 1;
  }
  // The ranges of the second byte exclude overlong forms, surrogates and code points past
  // U+10FFFF (RFC 3629, section 4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t length = 0;
  // C0 and C1 could only start overlong forms, so they fall through to 0 together with the
  // continuation bytes 80 to BF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 9F BF would spell U+07FF, which fits two bytes, and ED A0 80 would be the surrogate
    // U+D800.
    if (lead == 0xE0) {
      lo = 0xA0;
    } else if (lead == 0xED) {
      hi = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      lo = 0x90;
    } else if (lead == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  if (!in_range(text, pos + 1, lo, hi)) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!in_range(text, pos + i, 0x80, 0xBF)) {
      return 0;
    }
  }
  return length;
}

std::size_t find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      return pos;
    }
    pos += length;
  }
  return std::string_view::npos;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the rest of a broken sequence is examined afresh: E2 82 41
      // gives two replacements and then "A".
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace lumivar::json
