// The command-line parser: the input is split at NUL bytes into arguments. It either yields
// options or an exit status of 0 (help) or 2 (a complaint) with a text to print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/options.h"

using namespace lumivar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start <= input.size() && size > 0) {
    auto end = input.find('\0', start);
    if (end == std::string_view::npos) {
      end = input.size();
    }
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const ParseOutcome outcome = parse_options(args);
  if (!outcome.options && !(outcome.exit_status == 0 || outcome.exit_status == 2)) {
    std::abort();
  }
  if (!outcome.options && outcome.text.empty()) {
    std::abort();  // ending the process without a word
  }
  return 0;
}
