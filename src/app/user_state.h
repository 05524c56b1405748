// The per-user state directory of a program started from the desktop's application menu. The
// menu entry sets LUMIVAR_USER_STATE=1; a start from a terminal (without it) keeps its working
// directory, as before.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "app/result.h"

namespace lumivar {

inline constexpr const char* kUserStateVariable = "LUMIVAR_USER_STATE";

// Looks a variable up; nullptr when unset. ::getenv in the program.
using EnvironmentLookup = std::function<const char*(const char*)>;

// $XDG_DATA_HOME/lumivar, or $HOME/.local/share/lumivar when XDG_DATA_HOME is unset or not an
// absolute path. Fails when neither gives an absolute path.
Result<std::filesystem::path> user_state_directory(const EnvironmentLookup& lookup);

// With LUMIVAR_USER_STATE=1: creates the per-user state directory (owner-only) when missing and
// makes it the working directory; the directory entered. Unset, empty or "0": nothing happens
// (nullopt). Any other value is an error.
Result<std::optional<std::filesystem::path>> enter_user_state_directory(
    const EnvironmentLookup& lookup);

}  // namespace lumivar
