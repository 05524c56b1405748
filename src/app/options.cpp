// Command-line parsing with the semantics and messages of Go's flag package, which the program's
// users and scripts already know. Hand-written: no packaged C++ parser follows those rules.
#include "app/options.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/logger.h"

namespace lumivar {
namespace {

enum class Kind { boolean, integer };

// `kind` decides which member pointer is set and the other stays null: parse_options dereferences
// the chosen one without a check, so a new row must keep the pair consistent. `default_text` is
// display text only; the real defaults are the initialisers in Options, and the two have to be
// changed together.
struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view default_text;  // as the listing shows it; empty when false or 0
  bool Options::*flag;
  std::int64_t Options::*number;
};

// In alphabetical order, as the listing shows them.
constexpr OptionDef kOptionDefs[] = {
    {"b", Kind::boolean, "backend mode", "", &Options::b, nullptr},
    {"d", Kind::boolean, "enable debug mode", "", &Options::d, nullptr},
    {"f", Kind::boolean, "frameless fullscreen mode", "", &Options::f, nullptr},
    {"h", Kind::integer, "set window height", "1024", nullptr, &Options::h},
    {"k", Kind::boolean, "force kiosk mode", "", &Options::k, nullptr},
    {"r", Kind::boolean, "set window resizeable", "true", &Options::r, nullptr},
    {"t", Kind::boolean, "set window always on top", "", &Options::t, nullptr},
    {"v", Kind::boolean, "enable verbose logging", "", &Options::v, nullptr},
    {"w", Kind::integer, "set window width", "1280", nullptr, &Options::w},
};

// Matches the whole name, case included. The returned pointer leads into the static table, so it
// stays valid for the life of the program.
const OptionDef* find_option(std::string_view name) {
  for (const OptionDef& s : kOptionDefs) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Sets the one bit in which ASCII upper and lower case differ: 'X' becomes 'x', while digits and
// lower-case letters stay as they are. Only letters land in 'a' to 'z', so callers can range-check
// the result.
char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Underscores are digit separators only: each between digits (or after a base prefix).
bool underscores_ok(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, which is what lets an underscore follow it directly, as in
    // "0x_1F".
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore ("_1") and a doubled one ("1__0").
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  // A trailing underscore, as in "10_", has no digit after it.
  return saw != '_';
}

enum class IntError { none, syntax, range };

// Go's strconv.ParseInt(s, 0, 64): sign, then 0x/0o/0b prefixes or a leading 0 for octal, with
// underscores allowed as the language's literals allow them.
IntError parse_int(std::string_view s, std::int64_t& result) {
  // `result` is written only on success; on either error the caller's variable keeps its old
  // value.
  if (s.empty()) {
    return IntError::syntax;
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return IntError::syntax;
  }
  // Keeps the base prefix that is stripped from `s` below, because underscores_ok has to see it to
  // accept "0x_1F".
  const std::string_view unsigned_text = s;
  std::uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls through to the octal
    // branch, where 'x' is too large a digit and gives a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "010" gives 8 and "08" is a syntax error. A lone "0" leaves nothing to loop over, so the
      // number stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // The smallest `n` for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    std::uint64_t digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<std::uint64_t>(lower(c) - 'a') + 10;
    } else {
      return IntError::syntax;
    }
    if (digit >= base) {
      return IntError::syntax;
    }
    // Must come before the multiplication, which would wrap silently. It also returns before the
    // remaining characters are looked at, so an overlong number with a bad ending reports range,
    // not syntax.
    if (n >= cutoff) {
      return IntError::range;
    }
    n *= base;
    const std::uint64_t next = n + digit;
    // The product can fit and the sum still wrap: for 18446744073709551616, n * 10 is
    // 18446744073709551610 and adding 6 wraps to 0, which is less than n.
    if (next < n) {
      return IntError::range;
    }
    n = next;
  }
  if (underscores && !underscores_ok(unsigned_text)) {
    return IntError::syntax;
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is out of range.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if ((!neg && n >= kLimit) || (neg && n > kLimit)) {
    return IntError::range;
  }
  // Negating while still unsigned avoids signed overflow for the minimum value, where n is 2^63.
  result = neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return IntError::none;
}

// Leaves `options` unset, which is how parse_command_line recognises that the process has to end.
ParseOutcome complain(const std::string& message) {
  ParseOutcome out;
  out.exit_status = 2;
  out.text = message + "\n" + usage_text();
  return out;
}

}  // namespace

// An integer option takes two lines, "  -w int" and then the indented help with its default; a
// boolean has its help after a tab on the same line.
std::string usage_text() {
  std::string out = "Usage of lumivar:\n";
  for (const OptionDef& s : kOptionDefs) {
    out += "  -";
    out += s.name;
    if (s.kind == Kind::integer) {
      out += " int\n    \t";
    } else {
      out += '\t';
    }
    out += s.help;
    if (!s.default_text.empty()) {
      out += " (default ";
      out += s.default_text;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// Walks the arguments once and stops at the first that is not an option; the rest are handed back
// uninterpreted. A repeated option overwrites the earlier value. The first mistake ends parsing,
// and the options read so far are dropped.
ParseOutcome parse_options(std::span<const std::string_view> args) {
  Options options;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // An empty argument or a lone "-" also stops here, and since `i` has not moved, it becomes the
    // first entry of `rest`.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is not an argument itself
        break;
      }
    }
    // Everything after the dashes is one name: "-dv" looks up "dv", not d and v, and "--w" means
    // the same as "-w".
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complain("bad flag syntax: " + std::string(arg));
    }
    ++i;

    bool has_value = false;
    std::string_view value;
    // Splits at the first '=', so "-w=800=1" yields the value "800=1", which parse_int then
    // refuses. "-w=" has a value, an empty one, and does not take the next argument.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const OptionDef* def = find_option(name);
    if (def == nullptr) {
      // Checked only after the table lookup fails. "-h" never gets here, because it is the window
      // height.
      if (name == "help") {
        ParseOutcome help;
        help.exit_status = 0;
        help.text = usage_text();
        return help;
      }
      return complain("flag provided but not defined: -" + std::string(name));
    }

    if (def->kind == Kind::boolean) {
      // A boolean never takes the next argument: "-r false" sets r and stops at "false".
      const auto parsed = has_value ? parse_bool(value) : std::optional<bool>(true);
      if (!parsed) {
        return complain("invalid boolean value " + log::quoted(value) + " for -" +
                        std::string(name) + ": parse error");
      }
      options.*(def->flag) = *parsed;
      continue;
    }

    // The next argument is taken even when it starts with a dash: "-w -5" stores -5, and "-w -d"
    // is an invalid value rather than two options.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      return complain("flag needs an argument: -" + std::string(name));
    }
    std::int64_t number = 0;
    switch (parse_int(value, number)) {
      case IntError::none:
        options.*(def->number) = number;
        break;
      case IntError::syntax:
        return complain("invalid value " + log::quoted(value) + " for flag -" + std::string(name) +
                        ": parse error");
      case IntError::range:
        return complain("invalid value " + log::quoted(value) + " for flag -" + std::string(name) +
                        ": value out of range");
    }
  }

  ParseOutcome out;
  out.options = options;
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

// Skips argv[0], so without further arguments the defaults come back. The arguments left in `rest`
// are dropped here.
Options parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  ParseOutcome outcome = parse_options(args);
  if (outcome.options) {
    return *outcome.options;
  }
  std::cerr << outcome.text << std::flush;
  // std::_Exit is not guaranteed to flush stdio buffers, so pending output is written out first.
  std::fflush(nullptr);
  // Tasks started before the command line is read may still run: leave without destructors.
  std::_Exit(outcome.exit_status);
}

}  // namespace lumivar
