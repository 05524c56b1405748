// The program's side of the GTK module: found beside the executable (a build tree) or in
// ../lib/lumivar (an installed tree) and loaded on first use, so that backend mode neither loads
// nor initialises the toolkit and its web engine.
#include "shell/gtk_backend.h"

#if defined(LUMIVAR_WITH_GTK) && LUMIVAR_WITH_GTK

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "shell/gtk_module.h"

namespace lumivar::shell {
namespace {

// The module's places, relative to the executable's directory: beside it in a build tree, in
// the private library directory of an installed tree (bin/ and lib/lumivar/ under one prefix).
constexpr std::string_view kModuleDirectories[] = {".", "../lib/lumivar"};

Result<MakeGtkBackendFn> load_module() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return make_error("the window shell could not be loaded: the program's path is unknown: " +
                      ec.message());
  }
  std::filesystem::path found;
  for (const std::string_view dir : kModuleDirectories) {
    const std::filesystem::path candidate =
        (program.parent_path() / dir / kGtkModuleFile).lexically_normal();
    if (std::filesystem::exists(candidate, ec)) {
      found = candidate;
      break;
    }
  }
  if (found.empty()) {
    return make_error("the window shell could not be loaded: " + std::string(kGtkModuleFile) +
                      " is neither beside " + program.string() + " nor in " +
                      (program.parent_path() / kModuleDirectories[1]).lexically_normal().string());
  }
  const std::string file = found.string();
  // Loaded for the rest of the process: the shell's windows live until the process ends.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = dlerror();
    return make_error("the window shell could not be loaded: " +
                      std::string(error != nullptr ? error : file));
  }
  void* entry = dlsym(module, std::string(kGtkModuleEntry).c_str());
  if (entry == nullptr) {
    return make_error("the window shell could not be loaded: " + file + " has no " +
                      std::string(kGtkModuleEntry));
  }
  return reinterpret_cast<MakeGtkBackendFn>(entry);  // NOLINT(*-reinterpret-cast)
}

}  // namespace

bool gtk_backend_built() {
  return true;
}

Result<std::unique_ptr<Backend>> make_gtk_backend(const AppInfo& app, PageSource pages) {
  auto make = load_module();
  if (!make) {
    return Error{make.error()};
  }
  return (*make)(
      app, [pages = std::move(pages)](const PageRequest& request) { return pages.serve(request); });
}

}  // namespace lumivar::shell

#else  // no GTK in this build

namespace lumivar::shell {

bool gtk_backend_built() {
  return false;
}

Result<std::unique_ptr<Backend>> make_gtk_backend(const AppInfo&, PageSource) {
  return make_error("this build has no window shell");
}

}  // namespace lumivar::shell

#endif
