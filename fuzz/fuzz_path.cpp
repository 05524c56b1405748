// URL path cleaning as used for "/view/*" and "/*": a rooted path cleans to a rooted path with
// no "..", "." or empty segment, and cleaning any result again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/path_clean.h"

using namespace lumivar;

namespace {

bool well_formed(std::string_view cleaned) {
  if (cleaned.empty() || cleaned.front() != '/') {
    return false;
  }
  if (cleaned == "/") {
    return true;
  }
  if (cleaned.back() == '/') {
    return false;
  }
  std::size_t start = 1;
  while (start <= cleaned.size()) {
    auto end = cleaned.find('/', start);
    if (end == std::string_view::npos) {
      end = cleaned.size();
    }
    const auto segment = cleaned.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string rooted = server::clean_path("/" + std::string(input));
  if (!well_formed(rooted) || server::clean_path(rooted) != rooted) {
    std::abort();
  }
  const std::string cleaned = server::clean_path(input);
  if (server::clean_path(cleaned) != cleaned) {
    std::abort();
  }
  (void)server::has_dot_dot_segment(input);
  return 0;
}
