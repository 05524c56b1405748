// The process-wide logger: value quoting, line layout, caller names, levels and fatal exit.
#include "app/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <source_location>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_lines.h"
#include "support/scoped_time_zone.h"

namespace lumivar::log {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// 2024-12-24 08:11:08.123 UTC.
const auto kInstant = std::chrono::system_clock::time_point(1735027868s + 123ms);

// Reads a produced line back into its pairs; nullopt unless it is one whole line.
std::optional<Pairs> parse_line(std::string_view line) {
  // find() gives the first newline, so it equals the last position only when there is no other.
  // "a\nb\n" has its first at 1 and its last at 3, and is refused.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
    return std::nullopt;
  }
  line.remove_suffix(1);
  // EXPECT records a badly laid out line as a failure but goes on, so the caller still gets the
  // pairs if the line can be parsed.
  EXPECT_TRUE(test::is_logger_line(line));
  auto parsed = test::parse_log_line(line);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(parsed->pairs);
}

// Keeps the order and any repeats, so that a test can check the sequence of keys as written.
std::vector<std::string> keys_of(const Pairs& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) {
    keys.push_back(p.first);
  }
  return keys;
}

// Returns the first pair with the key. The "<missing>" text tells an absent key from one whose
// value is empty.
std::string value_of(const Pairs& pairs, std::string_view key) {
  for (const auto& p : pairs) {
    if (p.first == key) {
      return p.second;
    }
  }
  return "<missing>";
}

// Sends the logger's output to a string for the life of the object.
class CapturedOutput {
 public:
  // The logger is process-wide, so every line written while this object lives lands in stream_.
  // Two such objects must not overlap, because the one that ends first would take the output away
  // from the other.
  CapturedOutput() { set_output(&stream_); }
  // Runs before stream_ is destroyed, so the logger does not keep a pointer to a dead stream.
  ~CapturedOutput() { set_output(nullptr); }
  // A copy would reset the logger's output when it is destroyed, while the first object still
  // expects to capture.
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string text() const { return stream_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) {
      // getline() strips the newline. It is put back because parse_line() insists on it.
      out.push_back(line + "\n");
    }
    return out;
  }

 private:
  std::ostringstream stream_;
};

TEST(QuoteValue, BareOrQuotedByContent) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a-b.c/d@e^f_g+h0", "a-b.c/d@e^f_g+h0"},
      {"1.5", "1.5"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"host:8149", R"("host:8149")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"line\nnext", R"("line\nnext")"},
      {"tab\there\r", R"("tab\there\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"用户不存在", "\"用户不存在\""},
      {"über", "\"über\""},
      {"😀", "\"😀\""},
      {"\u00a0", R"("\u00a0")"},              // no-break space is not printable
      {"\u200b", R"("\u200b")"},              // zero-width space
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\U000F0000", R"("\U000f0000")"},      // private use plane
      {"\xff", R"("\xff")"},                  // invalid UTF-8 byte
      {"a\xc0\x80", R"("a\xc0\x80")"},        // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xe4\xb8", R"("\xe4\xb8")"},          // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_value(c.in), c.want) << "input: " << c.in;
  }
}

TEST(QuoteValue, QuotedAlwaysQuotes) {
  // The same input stays bare under quote_value().
  EXPECT_EQ(quoted("plain"), R"("plain")");
  EXPECT_EQ(quoted(""), R"("")");
}

TEST(FormatLine, LayoutAndFieldOrder) {
  // In a POSIX zone string the sign counts westward, so "UTC-8" lies eight hours east of UTC. The
  // instant 08:11:08 UTC is therefore printed as 16:11:08 with +0800.
  const test::ScopedTimeZone tz("UTC-8");
  // Taken once and passed on, so that the expected file and line come from the same place as the
  // logged ones.
  const auto where = std::source_location::current();
  // The fields are given as server, id, attempt and come out sorted by key after the fixed pairs:
  // attempt, id, server. The address is quoted for its colon, while dev01 and 3 stay bare.
  const std::string line =
      format_line(Level::info, "listening on :8149",
                  {{"server", "10.0.0.2:1883"}, {"id", "dev01"}, {"attempt", 3}}, where, kInstant);

  const std::string file = std::string(where.file_name()) + ":" + std::to_string(where.line());
  EXPECT_EQ(line,
            R"(time="2024/12/24 16:11:08.123 +0800" level=info msg="listening on :8149" )"
            R"(func="lumivar::log::{anonymous}::FormatLine_LayoutAndFieldOrder_Test::TestBody" )"
            R"(file=")" +
                file + R"(" attempt=3 id=dev01 server="10.0.0.2:1883")" + "\n");

  // Reading the line back shows that the quoting can be undone and that no key is lost or moved.
  const auto pairs = parse_line(line);
  ASSERT_TRUE(pairs.has_value()) << line;
  EXPECT_THAT(keys_of(*pairs), ::testing::ElementsAre("time", "level", "msg", "func", "file",
                                                      "attempt", "id", "server"));
}

TEST(FormatLine, TimeFormatAtTheCurrentMoment) {
  // Without an instant the line takes the current time, so only the shape of the timestamp can be
  // checked.
  const std::string line = format_line(Level::debug, "m", {}, std::source_location::current());
  const std::regex shape(R"re(^time="\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4}" )re");
  EXPECT_TRUE(std::regex_search(line, shape)) << line;
}

TEST(FormatLine, MessagePairLeftOutWhenEmpty) {
  const std::string line =
      format_line(Level::warning, "", {{"k", "v"}}, std::source_location::current(), kInstant);
  const auto pairs = parse_line(line);
  ASSERT_TRUE(pairs.has_value()) << line;
  // An empty message drops the whole pair instead of writing msg="".
  EXPECT_THAT(keys_of(*pairs), ::testing::ElementsAre("time", "level", "func", "file", "k"));
  EXPECT_NE(line.find(" level=warning func="), std::string::npos) << line;
}

TEST(FormatLine, FieldValuesRenderedAsText) {
  // Each field uses a different type. A null character pointer is written like an empty string, a
  // bool as a word, and an error code as its message text, not its number.
  const std::string line =
      format_line(Level::error, "用户不存在",
                  {{"empty", ""},
                   {"flag", true},
                   {"negative", -42},
                   {"err", std::make_error_code(std::errc::connection_refused)},
                   {"text", std::string("a b")},
                   {"chars", static_cast<const char*>(nullptr)}},
                  std::source_location::current(), kInstant);
  const auto pairs = parse_line(line);
  ASSERT_TRUE(pairs.has_value()) << line;
  EXPECT_EQ(value_of(*pairs, "msg"), "用户不存在");
  // Searched in the raw line because parsing removes the quotes, after which quoted and bare
  // values look alike.
  EXPECT_NE(line.find(" msg=\"用户不存在\" "), std::string::npos) << line;
  EXPECT_EQ(value_of(*pairs, "empty"), "");
  EXPECT_EQ(value_of(*pairs, "chars"), "");
  EXPECT_EQ(value_of(*pairs, "flag"), "true");
  EXPECT_EQ(value_of(*pairs, "negative"), "-42");
  EXPECT_EQ(value_of(*pairs, "err"), "Connection refused");
  EXPECT_NE(line.find(" empty=\"\" "), std::string::npos) << line;
  EXPECT_NE(line.find(" err=\"Connection refused\""), std::string::npos) << line;
  // The trailing space shows that the number stands bare and complete, with the text field
  // following it.
  EXPECT_NE(line.find(" negative=-42 "), std::string::npos) << line;
}

TEST(FormatLine, EqualKeysKeepTheirOrder) {
  // Sorting looks at keys alone and is stable: "a" moves to the front, but b=2 stays ahead of b=1
  // because it was given first.
  const std::string line = format_line(Level::info, "m", {{"b", "2"}, {"a", "x"}, {"b", "1"}},
                                       std::source_location::current(), kInstant);
  EXPECT_NE(line.find(" a=x b=2 b=1\n"), std::string::npos) << line;
}

}  // namespace

// Callers with known names, outside the anonymous namespace so their names read plainly.
namespace probe {
// source_location::current() names the function it is written in, so each helper yields a location
// with a fixed, known signature.
struct Server {
  static std::source_location listen() { return std::source_location::current(); }
  static std::source_location from_lambda() {
    // The lambda is called at once, so the location is that of the lambda's body and not of
    // from_lambda() itself.
    return [] { return std::source_location::current(); }();
  }
};
}  // namespace probe

namespace {

TEST(FormatLine, FuncAndFileOfTheCaller) {
  const auto where = probe::Server::listen();
  const auto pairs = parse_line(format_line(Level::info, "m", {}, where, kInstant));
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(value_of(*pairs, "func"), "lumivar::log::probe::Server::listen");
  EXPECT_EQ(value_of(*pairs, "file"),
            std::string(where.file_name()) + ":" + std::to_string(where.line()));

  // No instant is passed, as the time plays no part in this check.
  const auto lambda = parse_line(format_line(Level::info, "m", {}, probe::Server::from_lambda()));
  ASSERT_TRUE(lambda.has_value());
  EXPECT_EQ(value_of(*lambda, "func"), "lumivar::log::probe::Server::from_lambda::<lambda>");
}

TEST(FunctionDisplayName, FromCompilerSignatures) {
  struct Case {
    const char* signature;
    const char* want;
  };
  // The name is what remains once return type, parameters, trailing qualifiers and the "[with
  // ...]" part are gone. Parameter lists inside the name go too, so "anon()::L::m()" becomes
  // "anon::L::m", but the class's own "<T>" stays. Splitting at the first parenthesis or the last
  // space would fail here: return types may hold both, as in "std::function<void(int)>", a
  // returned function pointer wraps around the name, and operator names contain brackets, angle
  // signs or spaces themselves, as in "operator()", "operator<" and "operator bool".
  const Case cases[] = {
      {"int lumivar::server::Server::listen(const std::string&, int) const",
       "lumivar::server::Server::listen"},
      {"lumivar::server::Server::Server()", "lumivar::server::Server::Server"},
      {"lumivar::server::Server::~Server()", "lumivar::server::Server::~Server"},
      {"int main()", "main"},
      {"main()::<lambda()>", "main::<lambda>"},
      {"lumivar::server::Server::listen(const std::string&, int) const::<lambda(int)>",
       "lumivar::server::Server::listen::<lambda>"},
      {"lumivar::Server::run(int)::<lambda(T)> [with T = double]",
       "lumivar::Server::run::<lambda>"},
      {"static std::vector<int> lumivar::server::Server::st()", "lumivar::server::Server::st"},
      {"T lumivar::server::Server::tm(T) [with T = int]", "lumivar::server::Server::tm"},
      {"void lumivar::server::Q<T>::push(T) [with T = int]", "lumivar::server::Q<T>::push"},
      {"static auto Y<T, N>::f(U) [with U = int; T = std::__cxx11::basic_string<char>; int N = 3]",
       "Y<T, N>::f"},
      {"void lumivar::server::{anonymous}::anon()::L::m()",
       "lumivar::server::{anonymous}::anon::L::m"},
      {"std::function<void(int)> lumivar::server::fp()", "lumivar::server::fp"},
      {"void (* lumivar::server::fnptr(int))(int)", "lumivar::server::fnptr"},
      {"void X::a() const &", "X::a"},
      {"void X::b() &&", "X::b"},
      {"void X::c() volatile", "X::c"},
      {"lumivar::server::Server::operator bool() const", "lumivar::server::Server::operator bool"},
      {"X::operator const char*() const", "X::operator const char*"},
      {"bool lumivar::Server::operator<(const lumivar::Server&) const",
       "lumivar::Server::operator<"},
      {"bool X::operator>(int)", "X::operator>"},
      {"X& X::operator<<(int)", "X::operator<<"},
      {"int X::operator->*(int)", "X::operator->*"},
      {"void lumivar::Server::operator()()", "lumivar::Server::operator()"},
      {"int X::operator[](int)", "X::operator[]"},
      {"X::operator[](int)::<lambda()>", "X::operator[]::<lambda>"},
      {"static void* X::operator new(std::size_t)", "X::operator new"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(function_display_name(c.signature), c.want) << c.signature;
  }
}

TEST(SourceFileDisplay, RelativeInsideTheSourceTree) {
  // This file is <repo>/tests/unit/app/logger_test.cpp; the source tree is <repo>/src.
  const std::string self = std::source_location::current().file_name();
  // Cuts just before "tests/", so repo keeps its trailing slash and paths can be appended to it
  // directly.
  const std::string repo = self.substr(0, self.rfind("tests/unit/app/"));
  EXPECT_EQ(source_file_display(repo + "src/server/server.cpp"), "server/server.cpp");
  EXPECT_EQ(source_file_display(repo + "src/app/logger.cpp"), "app/logger.cpp");
  // "srcx" begins with the same letters as "src" but is another directory, so the match has to
  // include the slash.
  EXPECT_EQ(source_file_display(repo + "srcx/a.cpp"), repo + "srcx/a.cpp");
  EXPECT_EQ(source_file_display(repo + "tests/a.cpp"), repo + "tests/a.cpp");
  // A directory called src elsewhere does not count. Paths outside this tree are shown in full.
  EXPECT_EQ(source_file_display("/elsewhere/src/a.cpp"), "/elsewhere/src/a.cpp");
}

TEST(Write, LevelNamesAndThreshold) {
  const CapturedOutput out;
  error("e");
  warning("w");
  info("i");
  debug("d");
  // Trace lies below the threshold, so five calls produce four lines.
  write(Level::trace, "t");
  const auto lines = out.lines();
  // Fatal on purpose: the loop uses the line index on arrays of four entries.
  ASSERT_EQ(lines.size(), 4u) << out.text();
  const char* const levels[] = {"error", "warning", "info", "debug"};
  const char* const msgs[] = {"e", "w", "i", "d"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto pairs = parse_line(lines[i]);
    ASSERT_TRUE(pairs.has_value()) << lines[i];
    EXPECT_EQ(value_of(*pairs, "level"), levels[i]);
    EXPECT_EQ(value_of(*pairs, "msg"), msgs[i]);
  }
}

TEST(Write, ConcurrentLinesStayWhole) {
  const CapturedOutput out;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all the writers. Only
    // then may the captured stream be read without a race.
    std::vector<std::jthread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < kLines; ++n) {
          // The long padding makes each line take longer to write, which gives lines more chance
          // to mix if writers were not kept apart.
          info("a message with spaces", {{"thread", t}, {"n", n}, {"pad", std::string(200, 'x')}});
        }
      });
    }
  }
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Holds, for each thread, the number its next line should carry, starting at 0.
  std::vector<int> seen(kThreads, 0);
  for (const auto& line : lines) {
    const auto pairs = parse_line(line);
    ASSERT_TRUE(pairs.has_value()) << line;
    // Five fixed pairs, namely time, level, msg, func and file, plus the three fields n, pad and
    // thread.
    ASSERT_EQ(pairs->size(), 8u) << line;
    const int t = std::stoi(value_of(*pairs, "thread"));
    // Has to come before t is used as an index into seen.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Each thread's lines arrive in its own order.
    EXPECT_EQ(std::stoi(value_of(*pairs, "n")), seen[t]++);
  }
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the ordinary ones, before the
// threaded test above starts its writers.
TEST(FatalDeathTest, WritesTheLineAndExitsWithStatusOne) {
  // The call ends the process, so EXPECT_EXIT runs it in a child and matches the pattern against
  // what the child wrote to standard error.
  EXPECT_EXIT(
      fatal("listen tcp :8149: bind: address already in use", {{"addr", ":8149"}}),
      ::testing::ExitedWithCode(1),
      R"(level=fatal msg="listen tcp :8149: bind: address already in use" .* addr=":8149")");
  // Writing at the fatal level through write() ends the process just as fatal() does.
  EXPECT_EXIT(write(Level::fatal, "no page tree"), ::testing::ExitedWithCode(1),
              R"(level=fatal msg="no page tree" func=)");
}

}  // namespace
}  // namespace lumivar::log
