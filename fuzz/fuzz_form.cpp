// The form parsers: URL-encoded text, and multipart bodies whose Content-Type is the input's
// first line. A tiny memory budget makes file parts spill into temporary files, which must all
// be gone once the values are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_support.h"
#include "server/form.h"

using namespace lumivar;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    server::FormValues values;
    (void)server::parse_urlencoded(input, values);
    (void)server::percent_decode(input, true);
    (void)server::percent_decode(input, false);
  }

  const auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) {
    return 0;
  }
  auto boundary = server::multipart_boundary(input.substr(0, line_end));
  if (!boundary.ok()) {
    return 0;
  }
  const auto& dir = fuzz::scratch_dir();
  {
    server::FormValues values;
    (void)server::parse_multipart(input.substr(line_end + 1), *boundary, values, dir, 64);
  }
  if (!std::filesystem::is_empty(dir)) {
    std::abort();  // a temporary file outlived its form values
  }
  return 0;
}
