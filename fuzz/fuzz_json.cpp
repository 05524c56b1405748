// The strict JSON reader, alone and through the three records read from outside: a device
// message, a view description and a posted users list. Whatever it accepts must write back to
// text that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridge/payload.h"
#include "fuzz_support.h"
#include "json/binding.h"
#include "json/reader.h"
#include "json/writer.h"
#include "library/view_info.h"
#include "store/rows.h"

using namespace lumivar;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse_strict(text); value.ok()) {
    auto written = json::write(*value);
    if (!written.ok()) {
      std::abort();  // an accepted value must be writable
    }
    auto again = json::parse_strict(*written);
    if (!again.ok() || *again != *value) {
      std::abort();  // and read back unchanged
    }
    (void)json::generic(*value);
  }

  if (auto payload = bridge::read_payload(text); payload.ok()) {
    auto written = bridge::write_payload(*payload);
    if (!written.ok()) {
      std::abort();
    }
  }

  if (auto view = library::ParseViewInfo(text); view.ok()) {
    (void)library::DataRules(*view);
  }

  (void)json::read<std::vector<store::User>>(text);
  return 0;
}
