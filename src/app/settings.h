// Settings read from the environment at start-up: whole numbers with a default and a floor.
#pragma once

#include <cstdint>
#include <functional>

#include "app/result.h"

namespace lumivar {

// Looks a variable up; nullptr when unset. ::getenv in the program.
using EnvLookup = std::function<const char*(const char*)>;

// The whole-number setting `name`: `fallback` when unset or empty, otherwise its decimal digits,
// which must give a number from `minimum` up. Anything else is an error that names the setting.
Result<std::uint64_t> NumberSetting(const EnvLookup& lookup, const char* name,
                                    std::uint64_t fallback, std::uint64_t minimum);

}  // namespace lumivar
