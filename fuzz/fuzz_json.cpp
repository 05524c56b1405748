// The strict JSON reader, alone and through the three records read from outside: a device
// message, a view description and a posted users list. Whatever it accepts must write back to
// text that reads to the same value. Device messages are also read by the one-pass reader, which
// must agree with the tree reader: whatever it takes, the tree reader takes with the same
// payload, and read_payload (one pass first, the tree for the rest) ends as the tree reader does.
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

  const auto tree = bridge::read_payload_tree(text);
  if (tree.ok()) {
    auto written = bridge::write_payload(*tree);
    if (!written.ok()) {
      std::abort();
    }
  }
  bridge::PayloadReader one_pass;
  bridge::PayloadView view;
  if (one_pass.read(text, view)) {
    if (!tree.ok()) {
      std::abort();  // taken in one pass, refused by the tree reader
    }
    const bridge::Payload payload = bridge::to_payload(view);
    // Written texts tell -0 from 0, which == on values does not.
    if (!(payload == *tree) ||
        bridge::write_payload(payload).value() != bridge::write_payload(*tree).value()) {
      std::abort();
    }
    for (const bridge::MemberView& member : view.Data) {
      if (one_pass.find(member.Name) < 0) {
        std::abort();
      }
    }
  }
  const auto combined = bridge::read_payload(text);
  if (combined.ok() != tree.ok() || (!tree.ok() && combined.error() != tree.error()) ||
      (tree.ok() && !(*combined == *tree))) {
    std::abort();
  }

  if (auto view = library::ParseViewInfo(text); view.ok()) {
    (void)library::DataRules(*view);
  }

  (void)json::read<std::vector<store::User>>(text);
  return 0;
}
