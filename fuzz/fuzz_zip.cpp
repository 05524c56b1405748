// View archive extraction into a scratch directory: nothing may be written outside the target,
// whatever the archive's entry names say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_support.h"
#include "library/archive.h"

using namespace lumivar;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path& root = fuzz::scratch_dir();
  const fs::path target = root / "view";
  fs::create_directory(target);
  // Small enough for the scratch tmpfs, which then needs no reserve.
  const library::ArchiveLimits limits{.max_bytes = std::uint64_t{16} << 20, .disk_reserve = 0};
  (void)library::ExtractZip(library::ArchiveInput::Memory(bytes), target, limits);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != target) {
      std::abort();  // written beside the target instead of inside it
    }
  }
  fs::remove_all(target);
  return 0;
}
