/*
 * Chooses a per-user directory from environment variables and, when the switch variable is "1",
 * creates it and makes it the working directory. The switch is read first, so the directory is not
 * worked out when it is off. The working directory belongs to the whole process, so relative paths
 * used afterwards resolve there.
 */
#include "app/user_state.h"

#include <string>
#include <string_view>
#include <system_error>

namespace lumivar {

namespace fs = std::filesystem;

Result<fs::path> user_state_directory(const EnvironmentLookup& lookup) {
  const char* data_home = lookup("XDG_DATA_HOME");
  if (data_home != nullptr && fs::path(data_home).is_absolute()) {
    return fs::path(data_home) / "lumivar";
  }
  const char* home = lookup("HOME");
  if (home == nullptr || !fs::path(home).is_absolute()) {
    return make_error(
        "the per-user state directory is unknown: neither XDG_DATA_HOME nor HOME is an absolute "
        "path");
  }
  return fs::path(home) / ".local" / "share" / "lumivar";
}

Result<std::optional<fs::path>> enter_user_state_directory(const EnvironmentLookup& lookup) {
  const char* value = lookup(kUserStateVariable);
  const std::string_view setting = value == nullptr ? "" : value;
  if (setting.empty() || setting == "0") {
    return std::optional<fs::path>{};
  }
  if (setting != "1") {
    return make_error(std::string(kUserStateVariable) + " is \"" + std::string(setting) +
                      "\": 1 (the per-user state directory) or 0 (the working directory)");
  }
  auto dir = user_state_directory(lookup);
  if (!dir) {
    return Error{dir.error()};
  }
  std::error_code ec;
  // `created` is false for a directory that already exists, whose permissions are then left alone.
  if (const bool created = fs::create_directories(*dir, ec); created && !ec) {
    fs::permissions(*dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // One `ec` runs through all the steps, so a failed creation or permission change leaves the
  // working directory as it was.
  if (!ec) {
    fs::current_path(*dir, ec);
  }
  if (ec) {
    return make_error("the per-user state directory " + dir->string() + ": " + ec.message());
  }
  return std::optional<fs::path>(*dir);
}

}  // namespace lumivar
