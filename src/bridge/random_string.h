// Random text for MQTT client ids: it names a client, it protects nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivar::bridge {

// The 64 characters RandomString draws from.
inline constexpr std::string_view kRandomStringAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

// n characters, each drawn uniformly from kRandomStringAlphabet.
std::string RandomString(std::size_t n);

}  // namespace lumivar::bridge
