// The process-wide logger: formats key=value lines and writes each whole, under one lock.
// Hand-written: no packaged logger writes this exact (Go logrus-like) text layout.
#include "app/logger.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "app/time_format.h"

namespace lumivar::log {
namespace {

// The logger's only state. constinit: usable from any static initialiser, and never destroyed
// before threads that still log at exit are gone (std::mutex needs no destruction).
constinit std::mutex g_mutex;
constinit std::ostream* g_output = nullptr;  // nullptr means standard error

constexpr Level kThreshold = Level::debug;

std::ostream& output() {
  return g_output != nullptr ? *g_output : std::cerr;
}

bool is_bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Decodes one UTF-8 sequence at the start of `s`; returns the code point and its width, or
// {-1, 1} when the first byte does not start a valid sequence (overlong forms and surrogates
// included), so the caller can escape that one byte and go on.
std::pair<std::int32_t, std::size_t> decode_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t width = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < width) {
    return {-1, 1};
  }
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return {-1, 1};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {-1, 1};
  }
  return {cp, width};
}

// Non-ASCII code points that are not printable: controls, separators other than the ASCII
// space, format characters and private use. An approximation of Go's unicode.IsPrint that leaves
// unassigned code points printable.
bool is_printable_non_ascii(std::int32_t cp) {
  static constexpr std::array<std::pair<std::int32_t, std::int32_t>, 25> kHidden{{
      {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F},
      {0xF0000, 0x10FFFF},
  }};
  return std::none_of(kHidden.begin(), kHidden.end(),
                      [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

void append_hex(std::string& out, std::uint32_t v, int digits) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_open(char c) {
  return c == '(' || c == '<' || c == '[' || c == '{';
}
bool is_close(char c) {
  return c == ')' || c == '>' || c == ']' || c == '}';
}

// A copy of the signature in which the symbols and spaces that belong to operator names
// ("operator<", "operator()", "operator const char*") are replaced by 'x', so that brackets and
// spaces in the copy only ever mean structure.
std::string mask_operator_names(std::string_view s) {
  static constexpr std::string_view kOperator = "operator";
  static constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  std::string m(s);
  std::size_t p = 0;
  while ((p = m.find(kOperator, p)) != std::string::npos) {
    std::size_t q = p + kOperator.size();
    if ((p > 0 && is_ident(m[p - 1])) || (q < m.size() && is_ident(m[q]))) {
      p = q;
      continue;
    }
    if (m.compare(q, 2, "()") == 0 || m.compare(q, 2, "[]") == 0) {
      m[q] = m[q + 1] = 'x';
      p = q + 2;
      continue;
    }
    if (q < m.size() && kSymbols.find(m[q]) != std::string_view::npos) {
      while (q < m.size() && kSymbols.find(m[q]) != std::string_view::npos) {
        m[q++] = 'x';
      }
      p = q;
      continue;
    }
    // Conversion functions, new/delete and literal operators: the name runs up to the
    // parameter list.
    int depth = 0;
    for (; q < m.size(); ++q) {
      const char c = m[q];
      if (c == '(' && depth == 0) {
        break;
      }
      if (is_open(c)) {
        ++depth;
      } else if (is_close(c)) {
        --depth;
      } else if (depth == 0 && (c == ' ' || c == '"' || c == '*' || c == '&')) {
        m[q] = 'x';
      }
    }
    p = q;
  }
  return m;
}

// Whether the word starting at `pos` is a qualifier written after a parameter list.
bool is_qualifier_at(std::string_view m, std::size_t pos) {
  std::size_t end = pos;
  while (end < m.size() && m[end] != ' ' && m.compare(end, 2, "::") != 0) {
    ++end;
  }
  const std::string_view word = m.substr(pos, end - pos);
  return word == "const" || word == "volatile" || word == "&" || word == "&&" ||
         word == "noexcept" || word == "transaction_safe" || word == "transaction_safe_dynamic";
}

// Index of the bracket matching the opening one at `open` (same masked text), or npos.
std::size_t matching_close(std::string_view m, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < m.size(); ++i) {
    if (is_open(m[i])) {
      ++depth;
    } else if (is_close(m[i]) && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::fatal:
      return "fatal";
    case Level::error:
      return "error";
    case Level::warning:
      return "warning";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
    case Level::trace:
      return "trace";
  }
  return "unknown";
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto [cp, width] = decode_utf8(text);
    if (cp < 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x80 && is_printable_non_ascii(cp)) {
      out.append(text.substr(0, width));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            append_hex(out, static_cast<std::uint32_t>(cp), 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, static_cast<std::uint32_t>(cp), 4);
          } else {
            out += "\\U";
            append_hex(out, static_cast<std::uint32_t>(cp), 8);
          }
      }
    }
    text.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string quote_value(std::string_view value) {
  if (!value.empty() && std::all_of(value.begin(), value.end(), is_bare_char)) {
    return std::string(value);
  }
  return quoted(value);
}

std::string function_display_name(std::string_view signature) {
  // Template arguments are named in a trailing "[with T = ...]"; the name keeps the parameters.
  if (!signature.empty() && signature.back() == ']') {
    const auto with = signature.rfind(" [with ");
    if (with != std::string_view::npos) {
      signature = signature.substr(0, with);
    }
  }
  const std::string m = mask_operator_names(signature);

  // The qualified name starts after the last top-level space that does not just precede a
  // trailing qualifier ("() const", "() const::<lambda()>"); before that is the return type.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = m.size(); i-- > 0;) {
    const char c = m[i];
    if (is_close(c)) {
      ++depth;
    } else if (is_open(c)) {
      --depth;
    } else if (c == ' ' && depth == 0 && !is_qualifier_at(m, i + 1)) {
      start = i + 1;
      break;
    }
  }

  // A function returning a function pointer reads "void (* ns::f(int))(int)".
  if (start < m.size() && m[start] == '(') {
    const auto close = matching_close(m, start);
    if (close != std::string_view::npos) {
      std::size_t inner = start + 1;
      while (inner < close && (m[inner] == '*' || m[inner] == '&' || m[inner] == ' ')) {
        ++inner;
      }
      return function_display_name(signature.substr(inner, close - inner));
    }
  }

  // Drop each scope's parameter list and qualifiers: "f(int) const::<lambda(int)>" becomes
  // "f::<lambda>".
  std::string out;
  depth = 0;
  for (std::size_t i = start; i < m.size();) {
    const char c = m[i];
    if (c == '(' && depth == 0) {
      int d = 0;
      while (i < m.size() && !(d == 0 && m.compare(i, 2, "::") == 0)) {
        if (is_open(m[i])) {
          ++d;
        } else if (is_close(m[i])) {
          --d;
        }
        ++i;
      }
      continue;
    }
    if (m.compare(i, 8, "<lambda(") == 0) {
      const auto close = matching_close(m, i + 7);
      if (close != std::string_view::npos) {
        out += "<lambda";
        ++depth;
        i = close + 1;
        continue;
      }
    }
    if (is_open(c)) {
      ++depth;
    } else if (is_close(c)) {
      --depth;
    }
    out.push_back(signature[i]);
    ++i;
  }
  return out;
}

std::string source_file_display(std::string_view path) {
  // This file is <source tree>/app/logger.cpp as compiled, which tells where the tree lies.
  static const std::string tree_prefix = [] {
    std::string self = std::source_location::current().file_name();
    for (int i = 0; i < 2; ++i) {
      const auto slash = self.find_last_of('/');
      self.resize(slash == std::string::npos ? 0 : slash);
    }
    return self.empty() ? self : self + "/";
  }();
  if (!tree_prefix.empty() && path.size() > tree_prefix.size() &&
      path.substr(0, tree_prefix.size()) == tree_prefix) {
    return std::string(path.substr(tree_prefix.size()));
  }
  return std::string(path);
}

std::string format_line(Level level, std::string_view msg, Fields fields,
                        std::source_location where, std::chrono::system_clock::time_point now) {
  std::string line;
  line.reserve(160 + msg.size());
  line += "time=";
  line += quote_value(format_log_timestamp(now));
  line += " level=";
  line += level_name(level);
  if (!msg.empty()) {
    line += " msg=";
    line += quote_value(msg);
  }
  line += " func=";
  line += quote_value(function_display_name(where.function_name()));
  line += " file=";
  line += quote_value(source_file_display(where.file_name()) + ":" + std::to_string(where.line()));

  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) {
    sorted.push_back(&f);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    line += ' ';
    line += f->key;
    line += '=';
    line += quote_value(f->value);
  }
  line += '\n';
  return line;
}

std::string format_line(Level level, std::string_view msg, Fields fields,
                        std::source_location where) {
  return format_line(level, msg, fields, where, std::chrono::system_clock::now());
}

void write(Level level, std::string_view msg, Fields fields, std::source_location where) {
  if (level > kThreshold) {
    return;
  }
  if (level == Level::fatal) {
    fatal(msg, fields, where);  // a fatal line always ends the process
  }
  const std::string line = format_line(level, msg, fields, where);
  const std::lock_guard lock(g_mutex);
  std::ostream& out = output();
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

void fatal(std::string_view msg, Fields fields, std::source_location where) {
  const std::string line = format_line(Level::fatal, msg, fields, where);
  // The lock is never released: no other line may follow the fatal one.
  g_mutex.lock();
  std::ostream& out = output();
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  std::cout.flush();
  std::fflush(nullptr);
  // Ends at once, as the process promises: no static destructors racing running tasks.
  std::_Exit(1);
}

void set_output(std::ostream* out) {
  const std::lock_guard lock(g_mutex);
  g_output = out;
}

}  // namespace lumivar::log
